// The usage rows the writer has taken but not yet put in the table. They are
// appended, a group a record, to "usage-pending.log" beside usage.sqlite,
// so that a row survives the application's end between two folds into the
// table; a fold that commits empties the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/local_proxy/usage.h"

namespace kovra_app::local_proxy::usage::pending {

// Two files, written in turn: while the rows of one go into the table, the
// next groups go to the other, and a fold that commits empties its own.
inline constexpr const char* kFileNames[2] = {"usage-pending.log", "usage-pending-2.log"};
// Damaged bytes kept aside: the names they are kept under begin so, and
// how many such files and bytes a file at most.
inline constexpr const char* kSetAsidePrefix = "usage-pending-damaged-";
inline constexpr std::size_t kSetAsideFiles = 4;
inline constexpr std::size_t kSetAsideBytes = 4u << 20;

// One record holding `rows`, the `sequence`-th the log was given.
std::string encode(const std::vector<Entry>& rows, std::uint64_t sequence = 0);
// The same record, appended to `out`.
void encode_into(std::string& out, const std::vector<Entry>& rows, std::uint64_t sequence = 0);
// Its size in bytes.
std::size_t encoded_size(const std::vector<Entry>& rows);

// A row of a record, its texts where the record's bytes are (or where an
// entry's are).
struct Row {
  std::string_view key, time, client, provider, model;
  std::uint16_t status = 0;
  std::optional<std::int64_t> input, output, cache_read, cache_write;
  std::optional<std::int64_t> nano_usd;
  bool complete = false;
  std::optional<std::int64_t> order;
};
Row view(const Entry& entry);

// The rows of whole records, as encode wrote them or decode took them
// (they are not checked again): each row's bytes up to the end of
// `records`, appended to `rows`.
void rows_of(std::string_view records, std::vector<std::string_view>& rows);
// The row such bytes begin with.
Row row_at(std::string_view from);
// Only its key.
std::string_view key_at(std::string_view from);

struct Decoded {
  std::vector<Entry> rows;
  // Bytes up to the end of the last whole record read; a record cut short
  // by a crash, or damage, before it is passed over, and the records after
  // it are read.
  std::size_t whole = 0;
  // The bytes that are no whole record.
  std::size_t damaged = 0;
  // The first whole record's sequence and the last's.
  std::uint64_t first = 0, last = 0;
};
// The rows of the whole records of `bytes`: a record that is cut short or
// does not check is passed over, and reading goes on at the next one that
// does (found by its magic, never by the damaged record's length).
Decoded decode(std::string_view bytes);

// Where a record lies in a file of the log, and the rows it holds.
struct Place {
  std::uint64_t at = 0;
  std::size_t bytes = 0;
  std::size_t rows = 0;
};
// Bytes of a file of the log.
struct Span {
  std::uint64_t at = 0;
  std::uint64_t bytes = 0;
};

// Where the records of a file of the log lie (Log::walk).
struct Walk {
  std::vector<Place> places;
  std::vector<Span> damaged;
  // The rows the damaged records held, where their heads still tell, or
  // where a stretch between two records is one record of a damaged head.
  std::size_t unreadable = 0;
  // Whether the records frame the file to its end; whether each was
  // checked whole.
  bool whole = true;
  bool checked = false;
  // The first record's sequence and the last's (no records: 0).
  std::uint64_t first = 0, last = 0;
  // The bytes the walk read from the file: a checked one reads a few
  // times the file and a few MiB at most, however the file is damaged.
  std::uint64_t bytes_read = 0;
  std::uint64_t damaged_bytes() const;
};

// The folder's log, held by one writer at a time (a lock on its first file).
class Log {
 public:
  // None where it cannot be had: another writer holds it, a name is not a
  // regular file of one link (emptying a name with another link would
  // empty that other name's file; `refused` is set then), or it cannot be
  // opened. The file opened is what is checked, not its name.
  static std::unique_ptr<Log> open(const std::filesystem::path& directory, bool* refused = nullptr);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends one record of `rows` to the file being written, in a single
  // write; false when it did not all go (the file is as it was). The
  // record's bytes are appended to `kept` as well, when given.
  bool append(const std::vector<Entry>& rows, std::string* kept = nullptr);
  // The next record of `rows`, appended to `into` and not written.
  void encode(const std::vector<Entry>& rows, std::string& into);
  // Appends whole records to the file being written, all of them or none
  // (false: the file is as it was).
  bool write(std::string_view records);
  // Seam for tests: asked before each write with its bytes; an error fails
  // it as a full disk would, nothing written.
  void set_fault(std::function<Result<void>(std::size_t bytes)> fault) { fault_ = std::move(fault); }
  // Seals the file being written and turns to the other: the sealed one's
  // number, for clear() once its rows are in the table.
  int rotate();
  // Where each record of file `which` lies. Taken from the records' heads
  // alone (`checked` false), up to the first that does not look whole
  // (`whole` false then); `read` checks them. `checked`: each record is
  // checked whole, read a piece at a time, and past a record that does not
  // check the walk goes on at the next one that does; what lies between is
  // `damaged`.
  using Place = pending::Place;
  using Span = pending::Span;
  using Walk = pending::Walk;
  Walk walk(int which, bool checked);
  // The next record written takes a sequence after `sequence` (that of the
  // last record an earlier run left).
  void continue_after(std::uint64_t sequence);
  // The whole records of `bytes` bytes of file `which` from `at` (a sealed
  // file: nothing is written to it meanwhile).
  std::string read(int which, std::uint64_t at, std::size_t bytes);
  // Keeps the `damaged` bytes of file `which` aside, in a file of their own
  // beside the log ("usage-pending-damaged-" and the time), before the file
  // is emptied: at most kSetAsideBytes of them, in the newest kSetAsideFiles
  // such files. The bytes kept.
  std::uint64_t set_aside(int which, const std::vector<Span>& damaged);
  // Empties file `which`; both, when none is named. A file that is no
  // longer the log's alone (renamed away, or given another link, since it
  // was opened) is left as it is: false, and refused() from then on.
  bool clear(std::optional<int> which = std::nullopt);
  // Whether file `which` is still the log's: a regular file of one link,
  // the one its name gives.
  bool owns(int which) const;
  bool refused() const { return refused_; }
  // Whether both files are empty.
  bool empty() const;

 private:
  Log(int first, int second, std::filesystem::path directory)
      : fds_{first, second}, directory_(std::move(directory)) {}
  int fds_[2];
  std::filesystem::path directory_;
  int writing_ = 0;
  std::uint64_t sequence_ = 0;
  bool refused_ = false;
  std::function<Result<void>(std::size_t)> fault_;
};

// Whether the folder's log holds rows of an earlier run (it may be held).
bool left_in(const std::filesystem::path& directory);
// Whether a name of the folder's log is there but not a regular file of
// ours with one link: the log would be refused.
bool refused_in(const std::filesystem::path& directory);

}  // namespace kovra_app::local_proxy::usage::pending
