/*
 * Lower-cases UTF-8 text with ICU in three steps: to UTF-16, through the case mapping, and back to
 * UTF-8. Both conversions run twice, first without a buffer to learn the length, then to fill one
 * of that size. Input that does not convert sets not_utf8, a later ICU error leaves its name in
 * failure, and text is filled only when every step succeeded.
 */
#include "app/unicode_case.h"

#include <unicode/ustring.h>

#include <cstdint>

namespace kovra_app::unicode_case {

Lowered full_lower(std::string_view utf8) {
  Lowered result;
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t units = 0;
  const auto length = static_cast<std::int32_t>(utf8.size());
  u_strFromUTF8(nullptr, 0, &units, utf8.data(), length, &status);
  // An overflow is the expected answer of a sizing call, since there is no buffer; other failures
  // mean malformed UTF-8.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    result.not_utf8 = true;
    return result;
  }
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  // ICU calls return at once when status already holds a failure, so the overflow must be cleared
  // first.
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), units, nullptr, utf8.data(), length, &status);
  if (U_FAILURE(status)) {
    result.not_utf8 = true;
    return result;
  }

  // Lower-casing can lengthen the text ("İ" becomes two units); one retry
  // with the length ICU asks for.
  std::u16string lower(wide.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const std::int32_t n = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()),
                                        wide.data(), units, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) {
      result.failure = u_errorName(status);
      return result;
    }
    // Cuts off the spare units, which would otherwise end up as NULs in the result: "AB" is mapped
    // in 18 units and keeps 2.
    lower.resize(static_cast<std::size_t>(n));
    break;
  }

  std::int32_t bytes = 0;
  status = U_ZERO_ERROR;
  const auto lower_units = static_cast<std::int32_t>(lower.size());
  u_strToUTF8(nullptr, 0, &bytes, lower.data(), lower_units, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    result.failure = u_errorName(status);
    return result;
  }
  std::string out(static_cast<std::size_t>(bytes), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), bytes, nullptr, lower.data(), lower_units, &status);
  if (U_FAILURE(status)) {
    result.failure = u_errorName(status);
    return result;
  }
  result.text = std::move(out);
  return result;
}

}  // namespace kovra_app::unicode_case
