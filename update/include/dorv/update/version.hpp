// The version order of release and agent versions: dotted unsigned numbers, an optional leading
// "v", a pre-release suffix after "-" that ranks below the plain version, build information after
// "+" that does not count.
#pragma once

#include <compare>
#include <string_view>

namespace dorv_update {

// True when version `a` is greater than version `b`. Never fails: a part that is not a number
// reads as 0.
bool version_newer(std::string_view a, std::string_view b);

// The order of two version texts: less, equal or greater.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// True when version `a` is less than version `b`.
bool version_older(std::string_view a, std::string_view b);

}  // namespace dorv_update
