/*
 * Keeps a secret in one string buffer and overwrites that buffer before it is freed. The work goes
 * through wipe(), except in truncate(), which clears only the tail.
 */
#include "core/store/secret.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace kovra_core {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void wipe(std::string& buffer) {
  // The buffer holds capacity() + 1 bytes (the terminator); capacity() is
  // what may have held data.
  if (buffer.capacity() > 0) OPENSSL_cleanse(buffer.data(), buffer.capacity());
  buffer.clear();
}

SecretString::SecretString(std::string&& text) : text_(std::move(text)) {
  wipe(text);
}

SecretString::SecretString(std::string_view text) {
  text_.reserve(text.size());
  text_.append(text);
}

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
  wipe(other.text_);
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    // Wiped first, because the assignment may free this buffer.
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

SecretString::~SecretString() {
  wipe(text_);
}

void SecretString::reserve(std::size_t capacity) {
  if (capacity <= text_.capacity()) return;
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(text_);
  wipe(text_);
  text_ = std::move(bigger);
}

// The bytes must not point into this object, since growth wipes the old buffer before they are
// copied. With size 250 and capacity 256, ten more bytes need 260, so 512 is reserved.
void SecretString::append(std::string_view bytes) {
  const std::size_t needed = text_.size() + bytes.size();
  if (needed > text_.capacity()) reserve(std::max(needed, text_.capacity() * 2));
  text_.append(bytes);
}

void SecretString::clear() {
  wipe(text_);
}

void SecretString::truncate(std::size_t n) {
  if (n >= text_.size()) return;
  OPENSSL_cleanse(text_.data() + n, text_.size() - n);
  text_.resize(n);
}

}  // namespace kovra_core
