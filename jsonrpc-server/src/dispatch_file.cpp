// The file area: the user file root of the global services, written, downloaded into, renamed, read and listed,
// and ZIP archives in it packed, unpacked and listed (task/file_ops.hpp). The side plays no part. A failure is
// answered with -32001 and the failure's text.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "jsonrpc_server/areas.hpp"
#include "orvik/file.pb.h"
#include "proto/file.hpp"  // the JSON codec of file contents (base64)
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "reply.hpp"
#include "user_files.hpp"
#include "task/file.hpp"
#include "task/file_ops.hpp"

namespace jsonrpc_server {

namespace {

namespace file = velmar::tool::file;
using area::or_default;
using area::Reply;
using google::protobuf::Empty;

using area::user_files;

template <class T>
std::expected<T, rpc::ErrorObject> answer(file::FileResult<T> r) {
  if (!r) return std::unexpected(rpc::ErrorObject::server_error(r.error().display()));
  return std::move(*r);
}
std::expected<Empty, rpc::ErrorObject> answer(file::FileResult<void> r) {
  if (!r) return std::unexpected(rpc::ErrorObject::server_error(r.error().display()));
  return Empty{};
}

/// Registers `name`: Op(files, request) gives an awaitable FileResult.
template <class Req, class Reply, class Op>
void add_file_method(rpc::Methods& m, std::string name, Op op) {
  common::add_method<Req, Reply>(m, std::move(name), [op](std::optional<Req> req) -> area::Reply<Reply> {
    auto fs = user_files();
    if (!fs) co_return std::unexpected(std::move(fs.error()));
    std::shared_ptr<const file::FileSystem> files = std::move(*fs);
    Req request = or_default(std::move(req));
    auto r = co_await op(std::move(files), std::move(request));
    co_return answer(std::move(r));
  });
}

}  // namespace

rpc::Methods file_methods(common::Cfg) {
  using namespace orvik::file;
  rpc::Methods m;
  add_file_method<SaveFileRequest, Empty>(m, "save_file", [](auto fs, SaveFileRequest r) { return file::save_file(fs, r); });
  add_file_method<DownloadFileRequest, Empty>(
      m, "download_file", [](auto fs, DownloadFileRequest r) { return file::download_file(fs, r); });
  add_file_method<RenameFileRequest, Empty>(m, "rename_file",
                                            [](auto fs, RenameFileRequest r) { return file::rename_file(fs, r); });
  add_file_method<FileIndex, File>(m, "load_file", [](auto fs, FileIndex r) { return file::load_file(fs, r); });
  add_file_method<LoadFileListRequest, LoadFileListResponse>(
      m, "load_file_list", [](auto fs, LoadFileListRequest r) { return file::load_file_list(fs, r); });
  add_file_method<ZipRequest, Empty>(m, "zip", [](auto fs, ZipRequest r) { return file::zip(fs, r); });
  add_file_method<UnzipRequest, Empty>(m, "unzip", [](auto fs, UnzipRequest r) { return file::unzip(fs, r); });
  add_file_method<LoadZipListRequest, LoadZipListResponse>(
      m, "load_zip_list", [](auto fs, LoadZipListRequest r) { return file::load_zip_list(fs, r); });
  return m;
}

}  // namespace jsonrpc_server
