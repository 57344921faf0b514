// A text that holds a secret (a key, a token, a stored client file). Its
// memory is wiped when the value is released, moved from or cleared, so that
// secrets do not linger in freed heap blocks. Move-only: every copy would be
// one more place to wipe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra_core {

class SecretString {
 public:
  SecretString() = default;
  // Takes the buffer over and wipes whatever the moved-from string still holds
  // (a short string is copied, not moved, by std::string).
  explicit SecretString(std::string&& text);
  // Copies the bytes; the caller remains responsible for its own copy.
  explicit SecretString(std::string_view text);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString();

  std::string_view view() const { return text_; }
  const char* data() const { return text_.data(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  // Growth never leaves a copy behind: a larger buffer is allocated, filled
  // and the old one wiped before it is freed. Reserve up front when the final
  // size is known.
  void reserve(std::size_t capacity);
  void append(std::string_view bytes);
  // Wipes and empties the value.
  void clear();
  // Keeps the first `n` bytes; the rest are wiped in place (no new buffer).
  void truncate(std::size_t n);

 private:
  std::string text_;
};

// Overwrites the whole buffer of a string (its capacity, not only its size)
// and empties it. For the temporary copies that code handling secrets makes.
void wipe(std::string& buffer);

}  // namespace kovra_core
