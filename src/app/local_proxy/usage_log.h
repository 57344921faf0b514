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
  // Bytes of the whole records read; the rest (a record cut short by a
  // crash, or damage) is not.
  std::size_t whole = 0;
  // The first whole record's sequence and the last's.
  std::uint64_t first = 0, last = 0;
};
// The rows of the whole records at the start of `bytes`, stopping at the
// first one that is cut short or does not check.
Decoded decode(std::string_view bytes);

// The folder's log, held by one writer at a time (a lock on its first file).
class Log {
 public:
  // None where it cannot be had: another writer holds it, a name is not a
  // regular file, or it cannot be opened.
  static std::unique_ptr<Log> open(const std::filesystem::path& directory);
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
  // The whole records in both files, the older file's first, their rows,
  // and how many bytes after them were not whole.
  struct Records {
    std::string bytes;
    std::size_t rows = 0;
    std::size_t damaged = 0;
  };
  Records read_records();
  // Where each record of file `which` lies, from its head alone, up to the
  // first that does not look whole; `read` checks them.
  struct Place {
    std::uint64_t at = 0;
    std::size_t bytes = 0;
    std::size_t rows = 0;
  };
  std::vector<Place> places(int which);
  // The whole records of `bytes` bytes of file `which` from `at` (a sealed
  // file: nothing is written to it meanwhile).
  std::string read(int which, std::uint64_t at, std::size_t bytes);
  // Empties file `which`; both, when none is named.
  bool clear(std::optional<int> which = std::nullopt);
  // Whether both files are empty.
  bool empty() const;

 private:
  Log(int first, int second) : fds_{first, second} {}
  int fds_[2];
  int writing_ = 0;
  std::uint64_t sequence_ = 0;
  std::function<Result<void>(std::size_t)> fault_;
};

// Whether the folder's log holds rows of an earlier run (it may be held).
bool left_in(const std::filesystem::path& directory);

}  // namespace kovra_app::local_proxy::usage::pending
