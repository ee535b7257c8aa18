#pragma once
// The result of a fallible robot operation, named without the error's definition: headers declare functions
// returning Result<T> with this one; a source that looks at a result's error includes rc/error.hpp.
#include <expected>

namespace velmar::error::error {
class Error;
}  // namespace velmar::error::error

namespace velmar {
using Error = error::error::Error;
/// The value of a fallible operation, or its error.
template <class T>
using Result = std::expected<T, Error>;
}  // namespace velmar
