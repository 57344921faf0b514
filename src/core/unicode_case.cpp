/*
 * Takes UTF-8 to UTF-16, lets ICU lower-case or normalise it, and takes the result back to UTF-8.
 * The two converters call ICU twice, first to measure and then to fill a buffer of exactly that
 * size. The transforms start from a guessed size and retry once. full_lower tells its caller what
 * went wrong, while nfc gives nothing for every failure.
 */
#include "core/unicode_case.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstdint>

namespace kovra_core::unicode_case {
namespace {

std::optional<std::u16string> to_utf16(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t units = 0;
  const auto length = static_cast<std::int32_t>(utf8.size());
  u_strFromUTF8(nullptr, 0, &units, utf8.data(), length, &status);
  // Measuring without a buffer ends in U_BUFFER_OVERFLOW_ERROR for text that is not empty, so that
  // status is the expected one here and other failures mean the input cannot be converted.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  // ICU functions return at once when handed a failed status, so the overflow from measuring has
  // to be cleared before the real call.
  status = U_ZERO_ERROR;
  // The buffer has no room for a terminator, which ICU reports as a warning; U_FAILURE does not
  // count warnings.
  u_strFromUTF8(wide.data(), units, nullptr, utf8.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return wide;
}

// Sets *failure only when it returns nothing. The name comes from ICU's static table, so the
// pointer may be kept without copying.
std::optional<std::string> to_utf8(const std::u16string& wide, const char** failure) {
  std::int32_t bytes = 0;
  UErrorCode status = U_ZERO_ERROR;
  const auto units = static_cast<std::int32_t>(wide.size());
  u_strToUTF8(nullptr, 0, &bytes, wide.data(), units, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    *failure = u_errorName(status);
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(bytes), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), bytes, nullptr, wide.data(), units, &status);
  if (U_FAILURE(status)) {
    *failure = u_errorName(status);
    return std::nullopt;
  }
  return out;
}

}  // namespace

Lowered full_lower(std::string_view utf8) {
  Lowered result;
  std::optional<std::u16string> wide = to_utf16(utf8);
  if (!wide) {
    result.not_utf8 = true;
    return result;
  }
  const auto units = static_cast<std::int32_t>(wide->size());

  // Lower-casing can lengthen the text ("İ" becomes two units); one retry
  // with the length ICU asks for.
  std::u16string lower(wide->size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects the root rules, so the result does not depend on the system's
    // language. n is the full length needed, even when the buffer was too small.
    const std::int32_t n = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()),
                                        wide->data(), units, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // Twenty "İ" are 20 units and get a buffer of 36, but lower-case to 40: the first attempt
      // reports 40 and the second fits.
      lower.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) {
      result.failure = u_errorName(status);
      return result;
    }
    lower.resize(static_cast<std::size_t>(n));
    break;
  }
  result.text = to_utf8(lower, &result.failure);
  return result;
}

std::optional<std::string> nfc(std::string_view utf8) {
  std::optional<std::u16string> wide = to_utf16(utf8);
  if (!wide) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // This instance belongs to ICU and must not be closed here.
  const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return std::nullopt;
  const auto units = static_cast<std::int32_t>(wide->size());
  // Some characters decompose without composing again (U+0958), so the text
  // can grow; one retry with the length ICU asks for.
  std::u16string out(wide->size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Cleared on each attempt, or the overflow of the first would make the second return without
    // working.
    status = U_ZERO_ERROR;
    const std::int32_t n = unorm2_normalize(normalizer, wide->data(), units, out.data(),
                                            static_cast<std::int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    const char* failure = nullptr;
    return to_utf8(out, &failure);
  }
  return std::nullopt;
}

}  // namespace kovra_core::unicode_case
