#pragma once

#include <string_view>

#include "common/error.h"
#include "catalog/catalog.h"

namespace velmo::catalog {

// Decodes the platform's catalog document into the wizard's records.
//  - The bytes must be one JSON value with only white space around it.
//  - Member names match a field's name exactly or ignoring ASCII case; where
//    several members match one field, the last one in the document counts.
//    Members no field names are ignored at every level and never examined.
//  - null counts as absent; a null array element is an empty element; a null
//    value inside "apiBodyTemplate" is the empty text.
//  - Every named member must have its field's JSON type; one mismatch anywhere
//    rejects the whole document.
//  - The top-level value must be an object; null gives an empty catalog.
// Errors say where and what: "features[0].steps[2].optional: expected
// boolean, got string", or "invalid JSON at byte 1: …" for a syntax error.
[[nodiscard]] Result<Catalog> DecodeCatalog(std::string_view bytes);

}  // namespace velmo::catalog
