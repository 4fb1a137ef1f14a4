// The compiled part of the formatting library, built into the program instead of loaded as a
// shared object. Its shared object needs the C++ runtime as a shared object too; without both, the
// C++ runtime links statically and a start of `dorv` binds about 800 symbols instead of 2,600
// (1.5 ms of every start here, and 0.8 MB less resident for a tunnel). These are the definitions
// the library's own format.cc provides for this major version.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
