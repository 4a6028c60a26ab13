// Prints the wizard page of the page library it is linked with. The browser
// tests load what it prints to check a page built with awkward build settings.
#include <cstdio>

#include "page/wizard_page.h"

int main() {
  const std::string_view page = velmo::page::WizardPage();
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() ? 0 : 1;
}
