// The backup file: the envelope, the archive record, the key derivation and
// the cipher, and the bounded file read the whole module uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>

#include "app/resource_backup/resource_backup.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/formats/json_escape.h"

namespace kovra_app::resource_backup {
namespace {

namespace json = kovra_core::json;
namespace encoding = kovra_core::encoding;
namespace json_escape = kovra_core::json_escape;
using kovra_core::ErrorCode;

// Bound into every tag and never stored: files sealed with another text do
// not open.
constexpr std::string_view kAssociatedData = "kovra-resource-backup/aes-gcm/v1";
// An edit that changes the length fails to build here. One that keeps the length compiles, yet
// still shuts out the files sealed before it.
static_assert(kAssociatedData.size() == 32);

// open_file refuses a salt or nonce of another length, so changing either size shuts out existing
// files. The tag has no member in the envelope: it is the last 16 bytes of the decoded ciphertext.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Guards g_random, which is empty unless set_random_source has installed a replacement for the
// system's generator.
std::mutex g_random_mutex;
RandomSource g_random;

// The length of what an installed source returns is not checked here; seal does that.
Result<std::string> random_bytes(std::size_t n) {
  RandomSource source;
  {
    // The source is copied under the lock and called outside it, so a slow source does not hold up
    // other threads and one that calls set_random_source does not deadlock.
    std::lock_guard lock(g_random_mutex);
    source = g_random;
  }
  if (source) return source(n);
  return encoding::secure_random_bytes(n);
}

// Appends the JSON string form of UTF-8 text.
Result<void> append_string(SecretString& out, std::string_view text) {
  if (!json_escape::append(out, text, {.utf8_only = true})) {
    return KovraError::from_json(std::string("invalid UTF-8 in backup text"));
  }
  return {};
}

Result<void> append_json(SecretString& out, const Json& value) {
  try {
    // The strict handler throws on invalid UTF-8, and the catch turns that into an error result. A
    // lenient handler would alter the text and the backup would differ from its source without
    // notice.
    out.append(value.dump(-1, ' ', false, Json::error_handler_t::strict));
    return {};
  } catch (const std::exception& e) {
    return KovraError::from_json(e);
  }
}

// Overwrites every string of a parsed tree before it is freed.
void wipe_strings(Json& value) {
  if (value.is_string()) {
    kovra_core::wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

// Wipes the tree on every way out of a scope, early refusals included. It holds a reference, so
// the tree must outlive it.
struct WipeTree {
  Json& value;
  ~WipeTree() { wipe_strings(value); }
};

// Refuses floats even when they are whole, so 1 passes and 1.0 does not. An unsigned value beyond
// the signed 64-bit range turns negative in get and fails the lower bound. 4294967295 is the
// largest value accepted.
bool is_u32(const Json& v) {
  return (v.is_number_unsigned() || v.is_number_integer()) && !v.is_number_float() &&
         v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFLL;
}

KovraError bad_archive() { return refuse("备份资源格式无效。"); }

Result<Provider> read_provider(const json::Node& node) {
  const Json& v = node.value();
  // A size of two together with both contains tests means exactly these members. A repeated key is
  // looked for separately, because the parsed tree holds each key once.
  if (!v.is_object() || !node.duplicates().empty() || v.size() != 2 || !v.contains("profile") ||
      !v.contains("key") || !v["key"].is_string()) {
    return bad_archive();
  }
  Result<LocalProvider> profile = json::read<LocalProvider>(node.child(v["profile"]));
  if (!profile.ok()) return bad_archive();
  return Provider{std::move(profile).value(), SecretString(v["key"].get<std::string>())};
}

}  // namespace

KovraError refuse(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

// An empty source brings the system's generator back. A random_bytes call that has already taken
// its copy finishes with the old source.
void set_random_source(RandomSource source) {
  std::lock_guard lock(g_random_mutex);
  g_random = std::move(source);
}

// Skill contents are plain strings, which do not clear themselves when freed. Provider keys are
// SecretString and need nothing here.
Archive::~Archive() {
  for (auto& [name, files] : skills) {
    for (auto& [path, content] : files) kovra_core::wipe(content);
  }
}

Json Exported::to_json() const {
  return json::object({{"path", path}, {"sha256", sha256}, {"resources", resources}});
}

Json Preview::to_json() const {
  Json rows = Json::array();
  for (const Entry& e : entries) {
    rows.push_back(json::object({{"kind", e.kind}, {"name", e.name}, {"action", e.action}}));
  }
  return json::object(
      {{"token", token}, {"created_at", created_at}, {"entries", rows}, {"warnings", warnings}});
}

Json Restored::to_json() const {
  return json::object({{"added", added}, {"skipped", skipped}});
}

// Writes the JSON piece by piece into a SecretString, so the complete document never stands in an
// ordinary string or a second tree. The member names and nesting must match archive_from, which
// refuses unknown top-level members. Text that is not valid UTF-8 ends the write with an error.
Result<SecretString> write_archive(const Archive& a) {
  SecretString out;
  out.reserve(4096);
  out.append("{\"version\":");
  out.append(std::to_string(a.version));
  out.append(",\"created_at\":");
  KOVRA_TRY(append_string(out, a.created_at));
  out.append(",\"providers\":{");
  bool first = true;
  for (const auto& [id, p] : a.providers) {
    if (!first) out.append(",");
    first = false;
    KOVRA_TRY(append_string(out, id));
    out.append(":{\"profile\":");
    KOVRA_TRY(append_json(out, kovra_core::settings::sort_value(json::write(p.profile))));
    out.append(",\"key\":");
    // The key goes from its SecretString straight to the output, without passing through a Json
    // tree.
    KOVRA_TRY(append_string(out, p.key.view()));
    out.append("}");
  }
  out.append("},\"gateways\":{");
  // Has to be reset for each section: a false left over from the providers would put a comma right
  // after the opening brace.
  first = true;
  for (const auto& [id, g] : a.gateways) {
    if (!first) out.append(",");
    first = false;
    KOVRA_TRY(append_string(out, id));
    out.append(":");
    KOVRA_TRY(append_json(out, kovra_core::settings::sort_value(json::write(g))));
  }
  out.append("},\"stores\":{");
  first = true;
  for (const auto& [name, doc] : a.stores) {
    if (!first) out.append(",");
    first = false;
    KOVRA_TRY(append_string(out, name));
    out.append(":");
    KOVRA_TRY(append_json(out, doc));
  }
  out.append("},\"skills\":{");
  first = true;
  for (const auto& [name, files] : a.skills) {
    if (!first) out.append(",");
    first = false;
    KOVRA_TRY(append_string(out, name));
    out.append(":{");
    bool first_file = true;
    for (const auto& [path, content] : files) {
      if (!first_file) out.append(",");
      first_file = false;
      KOVRA_TRY(append_string(out, path));
      out.append(":");
      KOVRA_TRY(append_string(out, content));
    }
    out.append("}");
  }
  // Written even when the set is empty, as [], although the reading side accepts an archive
  // without this member.
  out.append("},\"executable\":[");
  first = true;
  for (const std::string& e : a.executable) {
    if (!first) out.append(",");
    first = false;
    KOVRA_TRY(append_string(out, e));
  }
  out.append("]}");
  return out;
}

namespace {

// The archive of a parsed document. Store trees and skill files are moved
// out of the document, not copied, so that the archive is in memory once.
Result<Archive> archive_from(json::Doc& doc) {
  // Declared first so that it covers each return below. Strings already moved into the archive
  // belong to it and are not touched.
  WipeTree wipe{doc.value()};
  const json::Node root = doc.root();
  Json& v = doc.value();
  if (!v.is_object() || !root.duplicates().empty()) return bad_archive();
  static constexpr std::string_view kKeys[] = {"version", "created_at", "providers", "gateways",
                                               "stores",  "skills",     "executable"};
  // Unknown members are refused and not dropped, so an archive holding more than this code can
  // restore is not restored in part.
  for (const auto& [key, value] : v.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return bad_archive();
    }
  }
  // Has to run before the type checks below, because operator[] on a mutable tree inserts a null
  // for a missing key. Without "executable" the set simply stays empty.
  for (std::string_view key : kKeys) {
    if (key != "executable" && !v.contains(key)) return bad_archive();
  }
  Archive a;
  if (!is_u32(v["version"]) || !v["created_at"].is_string() || !v["providers"].is_object() ||
      !v["gateways"].is_object() || !v["stores"].is_object() || !v["skills"].is_object()) {
    return bad_archive();
  }
  // is_u32 has already bounded the value, so the cast loses nothing.
  a.version = static_cast<std::uint32_t>(v["version"].get<std::int64_t>());
  a.created_at = v["created_at"].get<std::string>();
  for (const auto& [id, p] : v["providers"].items()) {
    Result<Provider> provider = read_provider(root.child(p));
    if (!provider.ok()) return std::move(provider).error();
    a.providers.insert_or_assign(id, std::move(provider).value());
  }
  for (const auto& [id, g] : v["gateways"].items()) {
    if (!g.is_object()) return bad_archive();
    Result<ProviderGateway> gateway = json::read<ProviderGateway>(root.child(g));
    if (!gateway.ok()) return bad_archive();
    a.gateways.insert_or_assign(id, std::move(gateway).value());
  }
  // A store may be any JSON value at this point; its shape is not checked here.
  for (auto& [name, s] : v["stores"].items()) a.stores.insert_or_assign(name, std::move(s));
  for (auto& [name, files] : v["skills"].items()) {
    if (!files.is_object()) return bad_archive();
    std::map<std::string, std::string> out;
    for (auto& [path, content] : files.items()) {
      if (!content.is_string()) return bad_archive();
      out.insert_or_assign(path, std::move(content.get_ref<std::string&>()));
    }
    a.skills.insert_or_assign(name, std::move(out));
  }
  if (v.contains("executable")) {
    if (!v["executable"].is_array()) return bad_archive();
    for (const Json& e : v["executable"]) {
      if (!e.is_string()) return bad_archive();
      a.executable.insert(e.get<std::string>());
    }
  }
  return a;
}

}  // namespace

// Does not call validate, unlike open_file, so the result is checked for structure only.
Result<Archive> read_archive(std::string_view text) {
  Result<json::Doc> parsed = json::parse(text);
  if (!parsed.ok()) return bad_archive();
  return archive_from(*parsed);
}

// ---- cipher -----------------------------------------------------------------------

Cipher::Cipher(Cipher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Cipher& Cipher::operator=(Cipher&& other) noexcept {
  // Without this test a self-move would free the context and then lose it.
  if (this != &other) {
    if (ctx_ != nullptr) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}
Cipher::~Cipher() {
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

// Derives the key with PBKDF2 and returns a context that has it loaded; the nonce is left to seal
// and open. The passphrase limit counts bytes and not characters: four Chinese characters in UTF-8
// already make 12.
Result<Cipher> cipher(std::string_view passphrase, std::string_view salt) {
  if (passphrase.size() < kMinPassphraseBytes || passphrase.size() > kMaxPassphraseBytes) {
    return refuse("备份口令应为 12 至 1024 字节。");
  }
  unsigned char key[32];
  const int derived = PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                                        reinterpret_cast<const unsigned char*>(salt.data()),
                                        static_cast<int>(salt.size()), static_cast<int>(kIterations),
                                        EVP_sha256(), sizeof key, key);
  // A failed derivation leaves ctx null, so ready becomes false and both kinds of failure share
  // one exit.
  EVP_CIPHER_CTX* ctx = derived == 1 ? EVP_CIPHER_CTX_new() : nullptr;
  // The cipher is chosen first because the nonce length can be set only on a context that has one;
  // the key follows. The last argument selects encryption, and Cipher::open switches the direction
  // in its own init call.
  bool ready = ctx != nullptr &&
               EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, 1) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
               EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, 1) == 1;
  // Comes before the test of ready so that the key is cleared on success and on failure.
  OPENSSL_cleanse(key, sizeof key);
  if (!ready) {
    if (ctx != nullptr) EVP_CIPHER_CTX_free(ctx);
    return refuse("备份加密初始化失败。");
  }
  return Cipher(ctx);
}

// Encrypts in place and appends the tag, so 1000 bytes of text become 1016. The nonce must hold
// kNonceBytes, as only its pointer is passed on, and must not be used twice with one key, since
// GCM loses its protection then. The method is const but changes the context, so one Cipher must
// not serve two threads at once.
Result<void> Cipher::seal(std::string_view nonce, SecretString& buffer) const {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(buffer.data()));
  int n = 0;
  int tail = 0;
  unsigned char tag[kTagBytes];
  // The chain keeps the order GCM needs: nonce, associated data (a null output marks it), text,
  // final step, and only then the tag. The size test comes first because the lengths are cast to
  // int.
  const bool done =
      buffer.size() <= static_cast<std::size_t>(INT32_MAX) &&
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr,
                        reinterpret_cast<const unsigned char*>(nonce.data()), 1) == 1 &&
      EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                       static_cast<int>(kAssociatedData.size())) == 1 &&
      EVP_CipherUpdate(ctx, data, &n, data, static_cast<int>(buffer.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, data + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  if (!done) return refuse("备份加密失败。");
  buffer.append(std::string_view(reinterpret_cast<const char*>(tag), kTagBytes));
  return {};
}

// Expects the ciphertext followed by its tag and leaves only the plain text. After a refusal the
// buffer may hold decrypted bytes that failed the tag check, so the caller must discard it.
Result<void> Cipher::open(std::string_view nonce, SecretString& buffer) const {
  // One message serves both cases, because a tag mismatch does not tell a wrong passphrase from
  // damaged data.
  KovraError wrong = refuse("口令不正确，或备份已损坏。");
  // Without this test the subtraction below would wrap around for a buffer shorter than a tag.
  if (buffer.size() < kTagBytes) return wrong;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(buffer.data()));
  const std::size_t length = buffer.size() - kTagBytes;
  unsigned char tag[kTagBytes];
  std::memcpy(tag, data + length, kTagBytes);
  int n = 0;
  int tail = 0;
  // The tag must be set before the final step, which compares it. Until that step returns 1 the
  // decrypted bytes are unverified.
  const bool done =
      length <= static_cast<std::size_t>(INT32_MAX) &&
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr,
                        reinterpret_cast<const unsigned char*>(nonce.data()), 0) == 1 &&
      EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                       static_cast<int>(kAssociatedData.size())) == 1 &&
      EVP_CipherUpdate(ctx, data, &n, data, static_cast<int>(length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
      EVP_CipherFinal_ex(ctx, data + n, &tail) == 1;
  if (!done) return wrong;
  // Drop the tag in place: a copy would hold the plain text twice.
  buffer.truncate(length);
  return {};
}

// ---- seal and open ----------------------------------------------------------------------

Result<std::string> seal(const Archive& archive, std::string_view passphrase) {
  // Drawn anew for each file: a new salt gives a new key even when the passphrase is the same.
  Result<std::string> salt = random_bytes(kSaltBytes);
  Result<std::string> nonce = salt.ok() ? random_bytes(kNonceBytes) : Result<std::string>(salt.error());
  // The lengths are tested as well, because an installed source may return fewer bytes and
  // Cipher::seal reads kNonceBytes from a bare pointer.
  if (!salt.ok() || !nonce.ok() || salt->size() != kSaltBytes || nonce->size() != kNonceBytes) {
    return refuse("系统随机源不可用。");
  }
  SecretString buffer = KOVRA_TRY(write_archive(archive));
  // Tested before the key derivation, so an oversized archive does not cost a PBKDF2 run.
  if (buffer.size() > kMaxPlaintextBytes) return refuse("备份内容超过大小限制。");
  const Cipher key = KOVRA_TRY(cipher(passphrase, *salt));
  KOVRA_TRY(key.seal(*nonce, buffer));
  std::string out;
  // Base64 turns 3 bytes into 4 characters: 3000 bytes reserve 4000, plus 256 for padding and the
  // other members.
  out.reserve(buffer.size() / 3 * 4 + 256);
  out += "{\"format\":\"";
  out += kFormat;
  out += "\",\"version\":1,\"kdf\":\"";
  out += kKdf;
  out += "\",\"iterations\":";
  out += std::to_string(kIterations);
  out += ",\"salt\":\"" + encoding::base64_encode(*salt);
  out += "\",\"nonce\":\"" + encoding::base64_encode(*nonce);
  // Written as the last member because trailing_ciphertext looks for it only at the end of the
  // file.
  out += "\",\"ciphertext\":\"";
  out += encoding::base64_encode(buffer.view());
  out += "\"}";
  return out;
}

namespace {

// Tests single characters only; the length of the text and the place of its padding are not looked
// at.
bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the Base64 text of the ciphertext lies when the file ends the way a
// sealed file ends: the key "ciphertext", a colon, a string of Base64
// characters only and the closing brace, with white space between. Such a
// string holds no escape, so its text is its value, and a document with the
// string emptied parses exactly as the whole one does (the same members,
// the same refusals) without the JSON reader building the long string.
std::optional<std::pair<std::size_t, std::size_t>> trailing_ciphertext(std::string_view t) {
  // i is the end of the part not yet matched and moves backwards. For {"ciphertext":"QUJD"}, 21
  // characters long, the brace and quote bring it to 19, the Base64 run to 15, and the result is
  // the pair 15 and 19, without the quotes.
  std::size_t i = t.size();
  auto skip_space = [&] {
    while (i > 0 && json_space(t[i - 1])) --i;
  };
  auto take = [&](char c) {
    if (i == 0 || t[i - 1] != c) return false;
    --i;
    return true;
  };
  skip_space();
  if (!take('}')) return std::nullopt;
  skip_space();
  if (!take('"')) return std::nullopt;
  const std::size_t end = i;
  while (i > 0 && base64_char(t[i - 1])) --i;
  const std::size_t start = i;
  if (!take('"')) return std::nullopt;
  skip_space();
  if (!take(':')) return std::nullopt;
  skip_space();
  constexpr std::string_view kKey = "\"ciphertext\"";
  if (i < kKey.size() || t.substr(i - kKey.size(), kKey.size()) != kKey) return std::nullopt;
  i -= kKey.size();
  // The key's opening quote must not be escaped.
  std::size_t slashes = 0;
  while (slashes < i && t[i - 1 - slashes] == '\\') ++slashes;
  // After an odd run of backslashes the quote is escaped and the match lies inside a longer
  // string. An even run is made of escaped backslashes and leaves the quote as a real one.
  if (slashes % 2 != 0) return std::nullopt;
  return std::make_pair(start, end);
}

// Strings shorter than this are left to the JSON reader.
constexpr std::size_t kLongCiphertext = 4096;

// `owned`, when given, holds the file's bytes and is let go once the
// ciphertext has been decoded, before the plain text is read.
Result<Archive> open_file(std::string_view file, std::string* owned, std::string_view passphrase) {
  if (file.size() > kMaxFileBytes) return refuse("备份文件超过大小限制。");
  // Given for each structural mismatch. A file with the right members but another format, kdf,
  // iterations or version gets the message about unsupported versions.
  const KovraError foreign = refuse("不是受支持的 Kovra 加密资源备份。");
  std::optional<std::string> salt;
  std::optional<std::string> nonce;
  std::string ciphertext;
  std::string_view ciphertext_text;
  {
    std::string envelope_text;
    std::string_view envelope = file;
    const auto run = trailing_ciphertext(file);
    const bool cut = run && run->second - run->first >= kLongCiphertext;
    if (cut) {
      // Both quotes are kept and only the text between them is left out: "ciphertext":"QUJD"
      // becomes "ciphertext":"", which still passes the string test below.
      envelope_text.reserve(file.size() - (run->second - run->first));
      envelope_text.append(file.substr(0, run->first));
      envelope_text.append(file.substr(run->second));
      envelope = envelope_text;
    }
    // The envelope's tree is dropped as soon as its ciphertext is taken out.
    Result<json::Doc> parsed = json::parse(envelope);
    if (!parsed.ok()) return foreign;
    const json::Node root = parsed->root();
    Json& v = parsed->value();
    static constexpr std::string_view kKeys[] = {"format", "version", "kdf",       "iterations",
                                                 "salt",   "nonce",   "ciphertext"};
    // Together with the contains tests, the size means exactly these members, each present once.
    if (!v.is_object() || !root.duplicates().empty() || v.size() != std::size(kKeys)) return foreign;
    for (std::string_view key : kKeys) {
      if (!v.contains(key)) return foreign;
    }
    for (std::string_view key : {"format", "kdf", "salt", "nonce", "ciphertext"}) {
      if (!v[std::string(key)].is_string()) return foreign;
    }
    if (!is_u32(v["version"]) || !is_u32(v["iterations"])) return foreign;
    // The iteration count is compared and not adopted, so a file cannot make the derivation run
    // longer or shorter than kIterations.
    if (v["format"].get_ref<const std::string&>() != kFormat ||
        v["kdf"].get_ref<const std::string&>() != kKdf ||
        v["iterations"].get<std::int64_t>() != kIterations || v["version"].get<std::int64_t>() != 1) {
      return refuse("备份版本或加密算法不受支持。");
    }
    salt = encoding::base64_decode(v["salt"].get_ref<const std::string&>());
    if (!salt) return refuse("备份盐值无效。");
    nonce = encoding::base64_decode(v["nonce"].get_ref<const std::string&>());
    if (!nonce) return refuse("备份随机数无效。");
    // Cipher::open passes on only the nonce's pointer, so a shorter one would be read past its
    // end.
    if (nonce->size() != kNonceBytes) return refuse("备份随机数长度无效。");
    if (salt->size() != kSaltBytes) return refuse("备份盐值长度无效。");
    if (cut) {
      ciphertext_text = file.substr(run->first, run->second - run->first);
    } else {
      ciphertext = std::move(v["ciphertext"].get_ref<std::string&>());
      ciphertext_text = ciphertext;
    }
  }
  std::optional<std::string> sealed = encoding::base64_decode(ciphertext_text);
  // The view points into ciphertext or into the file, and both may be released next, so it is
  // emptied first.
  ciphertext_text = {};
  std::string().swap(ciphertext);
  // Swapping with an empty string frees the storage, which clear would keep. When owned is given,
  // file no longer refers to valid memory from here on; the steps below use only salt, nonce and
  // the decoded bytes.
  if (owned != nullptr) std::string().swap(*owned);
  if (!sealed) return refuse("备份内容无效。");
  SecretString buffer(std::move(*sealed));
  const Cipher key = KOVRA_TRY(cipher(passphrase, *salt));
  KOVRA_TRY(key.open(*nonce, buffer));
  // The buffer is released before this result is tested, so the plain text is gone even when it
  // does not parse.
  Result<json::Doc> parsed = json::parse(buffer.view());
  // The plain text is wiped and freed before the archive is built from it.
  { const SecretString released = std::move(buffer); }
  if (!parsed.ok()) return bad_archive();
  Archive archive = KOVRA_TRY(archive_from(*parsed));
  // A matching tag shows that the file was sealed with this passphrase, not that its content is
  // acceptable, so the archive is still validated.
  KOVRA_TRY(validate(archive));
  return archive;
}

}  // namespace

// The caller keeps the bytes here, so the file stays in memory beside the decoded data.
Result<Archive> open(std::string_view file, std::string_view passphrase) {
  return open_file(file, nullptr, passphrase);
}

Result<Archive> open(std::string&& file, std::string_view passphrase) {
  // Taken into a local string that open_file can free midway. The view and the pointer passed
  // below refer to this same string.
  std::string owned = std::move(file);
  return open_file(owned, &owned, passphrase);
}

std::string digest(std::string_view bytes) {
  return kovra_core::digest::sha256_hex(bytes);
}

// An empty optional means that nothing exists at the path. A symbolic link, a directory or another
// special file is an error, since lstat does not follow links.
Result<std::optional<std::string>> read(const fs::path& path, std::size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return KovraError::last_os_error();
  }
  const KovraError not_regular = refuse("资源必须是大小受限的普通文件。");
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return not_regular;
  // O_NOFOLLOW makes the open fail if a link has taken the file's place since lstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return KovraError::last_os_error();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before the close, which may change errno.
      const KovraError e = KovraError::last_os_error();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since lstat, so the limit is applied again to the bytes really read.
    // out exceeds it by at most one buffer, 65536 bytes, before the refusal.
    if (out.size() > limit) {
      ::close(fd);
      return refuse("资源读取超过大小限制。");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace kovra_app::resource_backup
