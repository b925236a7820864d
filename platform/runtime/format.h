#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

// One argument of a format string, captured at the call. Objects are captured by their
// description() text (and their address, for %p).
struct FormatArg {
  enum class Kind { Signed, Unsigned, Floating, String, Object, Pointer };
  Kind kind = Kind::Signed;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string text;           // String and Object
  const void* ptr = nullptr;  // Object and Pointer
};

namespace detail {
template <typename T>
concept Describable = requires(const T& t) {
  { t.description() } -> std::convertible_to<std::string>;
};
template <typename T>
concept PointerDescribable = requires(const T& t) {
  { t->description() } -> std::convertible_to<std::string>;
};
}  // namespace detail

template <typename T>
FormatArg toFormatArg(const T& v) {
  FormatArg a;
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = FormatArg::Kind::Signed; a.i = v ? 1 : 0; a.u = a.i;
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = FormatArg::Kind::Signed;
    a.i = static_cast<int64_t>(v); a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = FormatArg::Kind::Signed; a.i = v; a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = FormatArg::Kind::Unsigned; a.u = v; a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = FormatArg::Kind::Floating; a.d = v;
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    a.kind = FormatArg::Kind::String; a.text = std::string(v);
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    // String literals and char buffers: up to the first NUL, never past the end.
    a.kind = FormatArg::Kind::String; a.ptr = v;
    size_t n = 0;
    while (n < std::extent_v<T> && v[n] != '\0') ++n;
    a.text = std::string(v, n);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    a.kind = FormatArg::Kind::String; a.text = v ? std::string(v) : "(null)"; a.ptr = v;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = FormatArg::Kind::Object; a.text = "(null)";
  } else if constexpr (detail::PointerDescribable<U> && !std::is_pointer_v<U>) {
    // shared_ptr to a describable object. A raw pointer is only an address: objects
    // print their own address in description(), which must not recurse.
    a.kind = FormatArg::Kind::Object;
    a.ptr = v ? static_cast<const void*>(&*v) : nullptr;
    a.text = v ? std::string(v->description()) : "(null)";
  } else if constexpr (detail::Describable<U>) {
    a.kind = FormatArg::Kind::Object; a.ptr = &v; a.text = v.description();
  } else if constexpr (std::is_pointer_v<U>) {
    a.kind = FormatArg::Kind::Pointer; a.ptr = static_cast<const void*>(v);
  } else if constexpr (requires { v.get(); }) {
    a.kind = FormatArg::Kind::Pointer; a.ptr = static_cast<const void*>(v.get());
  } else {
    static_assert(sizeof(U) == 0, "type cannot be a format argument");
  }
  return a;
}

// Renders a format string as the system's log lines write them: %@ (description),
// %p, %d %i %ld %lld %u %lu %llu %x %lx %zu, %s, %f %1.1f %03d and other
// width/precision forms, %%, and the privacy annotations %{public}@, %{private}@,
// %{public}s, %{BOOL}u ("YES"/"NO"). A missing argument renders as "(null)".
//
// With redactPrivate, string and object arguments that are not marked {public} render
// as "<private>"; numbers and pointers always show.
std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args,
                       bool redactPrivate = false);

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return formatArgs(fmt, std::vector<FormatArg>{toFormatArg(args)...});
}

}  // namespace platform
