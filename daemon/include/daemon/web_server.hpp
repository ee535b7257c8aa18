#pragma once
// The web server of the process (one, whatever the mode): the browser user interface's static files from
// "./deps/ui/dist" (a path naming no file answers its index.html with status 404), the user file store
// read-only under "/file", and uploads into that store by POST "/upload" (multipart/form-data, parts named
// "file", answered {"paths":["/file/<name>",...]}), and GET "/exiting", which answers {"exiting":true} from the
// exit's signal on (will_exit) and {"exiting":false} before, so that the browser console can say the daemon is
// going while its WebSocket still answers. Plain HTTP/1.1, and HTTP/2 with prior knowledge (h2c) on the same port
// (a connection that opens with the HTTP/2 preface); no robot is involved.
//
// Client names never leave their directory: a path with a ".." component is refused (400), an upload's file
// name is reduced to its last component (safe_file_name), a new file never replaces an existing one, and only
// files written completely are listed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace util {
class Reactors;
}

namespace web {

inline constexpr std::uint16_t kPort = 3000;
/// The most bytes an upload's body may hold; the parts complete within it are stored.
inline constexpr std::size_t kMaxUploadBody = 2097152;
inline constexpr std::string_view kUserFileDir = "/data/user/file";
inline constexpr std::string_view kUiDir = "./deps/ui/dist";

/// Threads of the web server's own io_context in the daemon (made by the process entry, daemon/startup.hpp).
inline constexpr unsigned kThreads = 2;
/// The most connections the server holds at once; fewer when the descriptor limit is low (a quarter of it),
/// so that port 3000 can never take the descriptors the robot ports need.
inline constexpr std::size_t kMaxConnections = 512;

struct Limits {
  /// A connection that sends nothing for this long (or does not take what is sent) is closed.
  std::chrono::milliseconds idle{60000};
  /// Connections beyond this many are closed as soon as accepted; 0: kMaxConnections, or a quarter of the
  /// descriptor limit when that is less.
  std::size_t max_connections = 0;
  /// The threads an h2c connection is moved to (util::h2::serve); null: it stays on its strand.
  util::Reactors* h2_threads = nullptr;
};

/// Serves on 0.0.0.0:`port` (0: a free port) on `io` until the process ends; each connection runs on a strand
/// of its own. Creates the user file store (and its ".log") first. Gives the port bound. A port that cannot be
/// bound logs Error, target "web", "failed to bind web ui: <error>", calls `on_stopped` and gives 0; so does a
/// listener that fails ("failed to start web ui: <error>"). A shortage of descriptors or memory pauses the
/// accepting (util::accept::Backoff) instead of failing it.
std::uint16_t serve(boost::asio::io_context& io, std::uint16_t port, std::function<void()> on_stopped,
                    Limits limits = {});

/// The name an uploaded file is stored under: the last component of `name` (after the last "/" or "\"),
/// without NUL bytes and with other control characters as "_"; "." and ".." give "" (the caller then stores a
/// time-stamped name).
std::string safe_file_name(std::string_view name);

/// The boundary of a "multipart/form-data; boundary=..." content type (quoted or not); none for anything else.
std::optional<std::string> multipart_boundary(std::string_view content_type);

/// One part of a multipart body: its form field name, its file name (absent without a filename parameter)
/// and its content (a view into the body).
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string_view content;
};

/// Reads the parts of a multipart body one at a time. A part is given only once its closing delimiter has
/// been seen, so a body cut short never yields a partial part.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string boundary);
  /// The next part; none at the closing delimiter; an error text for a malformed or cut-off body (every later
  /// call gives the same error).
  std::expected<std::optional<Part>, std::string> next();

 private:
  std::string_view body_;
  std::string delimiter_;  // "--" + boundary
  std::size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::optional<std::string> error_;
};

/// The stored-name time stamp of `t`: UTC "%Y%m%d%H%M%S".
std::string time_stamp(std::chrono::system_clock::time_point t);

/// Stores the "file" parts of `body` in `dir` and gives the URL paths ("/file/<name>") of the files written
/// completely, in part order. A taken name gets "_<time stamp>" (then "_<time stamp>_<n>", n from a counter of
/// the process that starts at a random value, at most 8 tries); a stored name never passes the file systems' 255
/// bytes: a longer one keeps its first 255, and one that would with what is added is cut before it (never inside a
/// UTF-8 sequence). A part that is cut off or cannot be written, or finds no free name, leaves no file behind and
/// is logged (Warn, "web - the upload's file <its name> was not stored: <name> cannot be created
/// (<reason>)", or "could not be written").
std::vector<std::string> store_upload(std::string_view body, const std::string& boundary,
                                      const std::string& dir);

/// {"paths":[...]} without white space.
std::string upload_reply(const std::vector<std::string>& paths);

}  // namespace web

namespace tavrin::runtime::ui {
/// Starts the web server on `port` (serve) on `web`, logging Warn, target "tavrin::runtime::ui", "web server
/// stopped" when it ends. `web` is the web server's own io_context (web::kThreads threads "orvik-web"), not the
/// robot ports' runtime, so that web work never holds up the robot ports; its h2c connections go to `h2`, the
/// HTTP/2 threads of the gRPC listeners.
void start_ui(boost::asio::io_context& web, util::Reactors& h2, std::uint16_t port = web::kPort);
}  // namespace tavrin::runtime::ui
