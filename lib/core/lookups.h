// Directory lookups of names: shared with the tests.
#pragma once

#include <string_view>

namespace keb {

// An attribute description that may be placed into a filter as it is: a
// name (a letter, then letters, digits and '-') or a numeric OID, each
// optionally followed by ";option" parts of letters, digits and '-'.
bool valid_attribute_description(std::string_view attr);

}  // namespace keb
