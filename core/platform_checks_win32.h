// The compile-time checks of a platform header (core/platform.h,
// update/platform.h, client/platform/platform.h) against the Windows SDK,
// used by the Windows implementation beside each header: every constant,
// type and struct that the header types by hand is compared there with
// Windows' own, and scripts/check_win_constants.sh fails when one is left out.
//
// <windows.h> defines most constants as macros, after which `win::NAME` no
// longer names ours. So an implementation includes its header and this one,
// keeps each constant as `our_NAME` (UPDATE_KEEP, before <windows.h>), and
// compares the copies once <windows.h> is in (UPDATE_SAME_VALUE).
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

// The header's constant `name`, kept as our_<name> (the extra arguments of a
// list entry are ignored).
#define UPDATE_KEEP(name, ...) constexpr auto our_##name = win::name;

// The kept constant against the SDK's definition of the same name. Compared
// as numbers: the SDK's macro may have another integer type than ours.
#define UPDATE_SAME_VALUE(name) \
  static_assert(std::cmp_equal(our_##name, name), "win::" #name " differs from the Windows SDK's");

// The kept constant against its documented value, for a name that
// MinGW-w64's headers lack.
#define UPDATE_DOCUMENTED_VALUE(name, value) \
  static_assert(std::cmp_equal(our_##name, value), "win::" #name " differs from its documented value");

// A type of the header: the same size, alignment and signedness as the SDK's.
#define UPDATE_SAME_TYPE(name)                                                                  \
  static_assert(sizeof(win::name) == sizeof(::name) && alignof(win::name) == alignof(::name) && \
                    std::is_signed_v<win::name> == std::is_signed_v<::name>,                    \
                "win::" #name " differs from the Windows SDK's")

// An enumerator of the header, against the SDK's.
#define UPDATE_SAME_ENUMERATOR(name)                                                 \
  static_assert(static_cast<long long>(win::name) == static_cast<long long>(::name), \
                "win::" #name " differs from the Windows SDK's")

// A struct of the header: its size and alignment; with UPDATE_SAME_FIELD for
// each of its members, its whole layout.
#define UPDATE_SAME_LAYOUT(type)                                                              \
  static_assert(sizeof(win::type) == sizeof(::type) && alignof(win::type) == alignof(::type), \
                "win::" #type " is not laid out as the Windows SDK's")

// A member of a struct: its offset and size.
#define UPDATE_SAME_FIELD(type, field)                                                     \
  static_assert(offsetof(win::type, field) == offsetof(::type, field) &&                   \
                    sizeof(decltype(win::type::field)) == sizeof(decltype(::type::field)), \
                "win::" #type "::" #field " is not laid out as the Windows SDK's")
