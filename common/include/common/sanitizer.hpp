#pragma once
// Whether this build runs under AddressSanitizer, which keeps memory its own way (shadow memory,
// quarantined frees): what relies on reused buffers or measures memory looks at it.
namespace tessaline {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace tessaline
