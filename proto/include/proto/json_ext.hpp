#pragma once
// Value codecs of the JSON mapping for forms the generic rules do not cover, registered under the
// names that the .proto files give in `(orvik.options.json_codec)` (proto/file.hpp registers them
// for every program that includes it):
//   "base64"  a bytes field as a JSON string in base64 (orvik.file.File.data): written in the
//             standard alphabet with "=" padding; read in the standard alphabet, padding optional
//             and spare bits of the last character zero, or in the URL-safe alphabet when the
//             first character the standard one refuses is "-" or "_".
//
// Thread: register_json_extensions() may be called from any thread, any number of times; it must
// have run before the first message that uses one of these codecs is read or written (start-up
// calls it once, and so do the tests).
#include <expected>
#include <string>
#include <string_view>

namespace orvik_proto::json {

/// Registers every codec of this header with the JSON mapping (idempotent).
void register_json_extensions();

/// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

/// Decodes base64 text by the rule above. Errors: "Invalid byte <b>, offset <i>.",
/// "Encoded text cannot have a 6-bit remainder.", "Invalid last symbol <b>, offset <i>."
/// (bytes in decimal, offsets from 0).
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace orvik_proto::json
