#pragma once
// The file package (orvik.file). File content travels as base64 in JSON through a registered
// value codec; including this header registers it before main() runs, so code that reads or
// writes file messages through this header needs no start-up call of its own.
#include "orvik/file.pb.h"
#include "proto/json_ext.hpp"
#include "proto/orvik.hpp"

namespace orvik_proto::detail {
inline const bool kFileCodecsRegistered = (json::register_json_extensions(), true);
}  // namespace orvik_proto::detail
