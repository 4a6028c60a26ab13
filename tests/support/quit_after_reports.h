#pragma once

#include <optional>
#include <string>

#include <httplib.h>

#include "support/fake_platform.h"
#include "support/wizard_process.h"

namespace velmo::testing {

// Step reports are posted in the background, so no reply of the wizard says
// when the last one has arrived. A quit does: when it cancels a run that is
// still running, it waits for every step report of the process (up to the
// wizard's grace) before the wizard ends. This starts a run of heldFeature
// (an API step whose route the platform holds, FakePlatform::Hold), waits
// until that step's request is at the platform, quits, and waits for the
// wizard to end. Returns its exit status (nullopt, with a test failure, when
// any of it went wrong). Afterwards the platform holds every report the
// wizard ever sent, the held run's "started" and "failed" among them.
std::optional<int> QuitAfterReports(WizardProcess& wizard, httplib::Client& http, FakePlatform& platform,
                                    const std::string& heldFeature, const std::string& heldPath);

}  // namespace velmo::testing
