// The slot in the application object that holds the configuration engine's
// parked previews. The engine owns the table's type and makes it on first
// use; the application only needs to empty it when the user signs out.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace kovra_app::state {

// What the application object needs of a table of parked previews.
class ParkedTable {
 public:
  virtual ~ParkedTable() = default;
  virtual void clear() = 0;
  virtual std::size_t size() const = 0;
};

class ParkedPreviews {
 public:
  // The one table, made on first use. Every caller names the same type; a
  // caller naming another one is a fault of the program, which stops here
  // rather than use the table as what it is not.
  template <class Table>
  Table& get() {
    std::lock_guard lock(mutex_);
    if (!table_) table_ = std::make_unique<Table>();
    Table* table = dynamic_cast<Table*>(table_.get());
    if (table == nullptr) std::abort();
    return *table;
  }

  // Removes every parked preview; nothing when none was ever parked.
  void clear() {
    std::lock_guard lock(mutex_);
    if (table_) table_->clear();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return table_ ? table_->size() : 0;
  }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<ParkedTable> table_;
};

}  // namespace kovra_app::state
