#pragma once
// Run-in data files: the measured motion tests of the factory test service log one row per joint and status
// snapshot into a CSV file of the temporary directory. write_tmpfile creates the file and starts its writer;
// the test queues rows without ever waiting for the file.
//   auto file = run_data::write_tmpfile("runin");       // /tmp/runin<pid hex><counter hex>
//   file->rows.send({0.01, 0, ...});                       // never waits; dropped once the writer is gone
//   auto path = file->path;                                // rows still queued reach the file after `rows` goes
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "orvik_grpc/framing.hpp"

namespace orvik_grpc::run_data {

/// One row: the elapsed test time (s, a running sum of 0.01 per snapshot) and the values of one joint as the
/// status snapshot holds them.
struct RunData {
  double time = 0;
  std::uint8_t joint = 0;
  double target_speed = 0;
  double actual_speed = 0;
  double target_position = 0;
  double actual_position = 0;
  double actual_torque = 0;
  double voltage = 0;
  double temperature = 0;
};

/// The header record, without its line feed.
std::string_view header();
/// One CSV record of `row`, with its line feed.
std::string format_row(const RunData& row);
/// A double in its shortest round-trip decimal form: plain with a decimal point for 1e-5 <= |v| < 1e16 ("0.01",
/// "1.0", "0.0"), otherwise with an exponent ("1e-6", "1.5e16"); "NaN", "inf", "-inf".
void append_number(std::string& out, double v);

struct Queue;

/// The sending side of a file's row queue (unbounded). Copies share the queue; the writer ends once every
/// copy is gone and the queue is drained. Thread: any.
class RowSender {
 public:
  explicit RowSender(std::shared_ptr<Queue> q);
  RowSender(const RowSender&);
  RowSender& operator=(const RowSender&);
  RowSender(RowSender&&) noexcept;
  RowSender& operator=(RowSender&&) noexcept;
  ~RowSender();

  /// Queues `row` without waiting; false (the row dropped) once this sender was closed or the writer is gone.
  bool send(const RunData& row) const;
  /// Lets go of the queue (as the destructor does).
  void close();

 private:
  std::shared_ptr<Queue> q_;
};

struct TmpFile {
  std::string path;
  RowSender rows;
  /// Ready once the writer has written every row, synced the file and closed it.
  std::shared_future<void> written;
};

/// Creates a new file "<dir>/<prefix><pid><counter>" (pid and a per-process counter in lower-case hex; dir
/// $TMPDIR, else /tmp; an empty TMPDIR: the working directory) exclusively, mode 0666 less the umask, moving
/// the counter on past names that exist; the writer keeps that descriptor, so the file written is the one
/// created. Errors: the status of the I/O error, with the message "error creating file \"<path>\": <text>".
std::expected<TmpFile, Status> write_tmpfile(std::string_view prefix);

/// The gRPC status of an I/O error `err` (errno) with message `text`.
Status io_status(int err, std::string text);

}  // namespace orvik_grpc::run_data
