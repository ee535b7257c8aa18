/*
 * Builds a file's content in its target's directory: either create makes a StagedValue there,
 * later calls go to it, and commit hands it the target's own name.
 */
#include "kvdb/staged.hpp"

#include "file_io.hpp"
#include "kvdb/ops.hpp"

namespace orvik_kvdb {

StagedFile::StagedFile(std::filesystem::path path, std::unique_ptr<detail::StagedValue> file)
    : path_(std::move(path)), file_(std::move(file)) {}

// Defaulted here, where StagedValue is complete, as unique_ptr needs to delete it. A moved-from
// object has a null file_: only assign to it or destroy it.
StagedFile::StagedFile(StagedFile&&) noexcept = default;
StagedFile& StagedFile::operator=(StagedFile&&) noexcept = default;
StagedFile::~StagedFile() = default;

std::expected<StagedFile, std::error_code> StagedFile::create(std::filesystem::path path) {
  auto file = std::make_unique<detail::StagedValue>(path.parent_path());
  // An empty write first: its failure is returned here, before the caller has an object to append
  // to.
  if (auto r = file->write({}, {}); !r) return std::unexpected(r.error());
  return StagedFile(std::move(path), std::move(file));
}

std::expected<StagedFile, std::error_code> StagedFile::create(std::filesystem::path path, std::string_view temp_name) {
  // A '/' would make the name a path rather than an entry of the target's directory.
  if (!is_temp_file_name(temp_name) || temp_name.find('/') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto file = std::make_unique<detail::StagedValue>(path.parent_path(), temp_name);
  if (auto r = file->write({}, {}); !r) return std::unexpected(r.error());
  return StagedFile(std::move(path), std::move(file));
}

std::expected<void, std::error_code> StagedFile::append(std::string_view bytes) { return file_->append(bytes); }

std::expected<void, std::error_code> StagedFile::close() { return file_->close(); }

std::expected<void, std::error_code> StagedFile::sync() { return file_->sync(); }

// For a target /d/v, create passed on /d, so only v is given here.
std::expected<void, std::error_code> StagedFile::commit() { return file_->commit(path_.filename().native()); }

void StagedFile::discard() { file_->discard(); }

const std::filesystem::path& StagedFile::staged_path() const noexcept { return file_->path(); }

}  // namespace orvik_kvdb
