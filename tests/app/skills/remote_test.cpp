/*
 * Drives the fetching of skills from GitHub archives, and their preview, install and update,
 * without leaving the machine. FakeGitHub pairs a real git repository with a local HTTP server,
 * and an Endpoints value points the code under test at that server in place of GitHub. Commit ids
 * tie the steps together: a preview reports the commit it read, and install and update take a
 * commit and refuse once the branch has moved past it. Other tests feed hand-made replies to
 * fetch, and archives straight to unpack and discover_path. RemoteHome redirects temporary files
 * so that leftovers show up.
 */
#include "app/skills/remote.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_support.h"
#include "support/http_server.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
namespace sk = kovra_app::skills;
namespace rm = kovra_app::skills::remote;
using kovra_core::Result;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;
using kovra_test::put_file;
using kovra_test::refused_with;
using kovra_test::run_process;

HttpReply reply_of(int status, std::vector<std::pair<std::string, std::string>> headers,
                   std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  reply.body = std::move(body);
  return reply;
}

// With a cwd the command becomes /usr/bin/env -C DIR followed by argv, so only the child changes
// folder. A non-zero exit is recorded with EXPECT because ASSERT can't be used in a function that
// returns a value; the caller then goes on with whatever was printed.
std::string must_run(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  std::vector<std::string> full = argv;
  if (!cwd.empty()) full = {"/usr/bin/env", "-C", cwd.string()};
  if (!cwd.empty()) full.insert(full.end(), argv.begin(), argv.end());
  const kovra_test::ProcessResult r = run_process(full, {{"GIT_CONFIG_NOSYSTEM", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // git ends its output with a newline; a commit id that kept it would spoil the routes, file
  // names and comparisons made from it.
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A real local repository whose archives `git archive` makes, served by a
// loopback server standing in for the commit lookup and the archive host.
class FakeGitHub {
 public:
  explicit FakeGitHub(const fs::path& dir) : repo_(dir / "repo") {
    fs::create_directories(repo_);
    // The branch name is fixed because the tests serve "main", whatever git's configured default
    // is. The two lines after it give git commit the identity it needs.
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "t@example.invalid"});
    git({"config", "user.name", "t"});
  }

  fs::path repo() const { return repo_; }
  std::string git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return must_run(argv, repo_);
  }
  // Takes in additions, edits and deletions alike and returns the full id of the new commit. git
  // commit exits non-zero when nothing has changed, which must_run reports as a failure, so change
  // a file before each call.
  std::string commit(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
    return git({"rev-parse", "HEAD"});
  }
  // Serves `reference` (as the request path carries it) -> the branch's
  // current commit, and that commit's archive.
  void serve(const std::string& encoded_reference, const std::string& branch) {
    server_.on("GET", "/repos/o/skills/commits/" + encoded_reference, [this, branch](const HttpRequest& r) {
      record(r);
      // The branch is looked up when the request comes in, not when serve is called. That lets a
      // test commit again and have the same route answer with the new id, which is how a moved
      // branch is played out.
      const std::string sha = git({"rev-parse", branch});
      // The archive route has to exist before the reply leaves, since the client asks for that
      // very id next.
      publish(sha);
      return reply_of(200, {{"Content-Type", "application/json"}}, R"({"sha":")" + sha + R"(","x":1})");
    });
  }
  // The archive is made once per commit and then read from disk; the file name carries the id, so
  // two commits don't share one. The prefix gives the single top folder, such as skills-ID/, that
  // wraps the files.
  void publish(const std::string& sha) {
    const fs::path out = repo_.parent_path() / (sha + ".tar.gz");
    if (!fs::exists(out)) {
      git({"archive", "--format=tar.gz", "--prefix=skills-" + sha + "/", "-o", out.string(), sha});
    }
    server_.on("GET", "/o/skills/tar.gz/" + sha, [this, out](const HttpRequest& r) {
      record(r);
      return reply_of(200, {}, kovra_test::read_file(out));
    });
  }
  HttpServer& server() { return server_; }
  // url("/") ends in a slash, which is cut off because the paths joined to it begin with one. One
  // server plays both hosts, told apart by path: /repos/ for commits, /o/skills/tar.gz/ for
  // archives.
  rm::Endpoints endpoints() const {
    return rm::Endpoints{server_.url("/").substr(0, server_.url("/").size() - 1),
                         server_.url("/").substr(0, server_.url("/").size() - 1), "https://github.com/", ""};
  }
  // Returned as a copy made under the lock, so the list a test holds doesn't change as further
  // requests are recorded.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void record(const HttpRequest& r) {
    std::lock_guard lock(mutex_);
    targets_.push_back(r.target);
  }
  fs::path repo_;
  HttpServer server_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

struct RemoteHome : kovra_test::McpHome {
  // The base is built before the members, so root() is ready when the guard sets TMPDIR. The
  // folder itself is made last, and tmp_empty needs it to exist because is_empty throws on a
  // missing path.
  RemoteHome() : tmp_guard_("TMPDIR", (root() / "tmp").string()) { fs::create_directories(root() / "tmp"); }
  bool tmp_empty() const { return fs::is_empty(root() / "tmp"); }
  kovra_test::EnvGuard tmp_guard_;
};

TEST(RemoteSkill, PreviewInstallMovedBranchAndUpdate) {
  RemoteHome home;
  FakeGitHub hub(home.root());
  put_file(hub.repo() / "README.md", "repo\n");
  put_file(hub.repo() / "skills" / "pdf" / "SKILL.md", "---\nname: PDF\ndescription: reads pdf\n---\nv1\n");
  put_file(hub.repo() / "skills" / "pdf" / "run.sh", "echo 1\n");
  const std::string first = hub.commit("one");
  hub.serve("feat%2Fx", "main");
  const rm::RemoteSource source{"https://github.com/o/skills.git/", "feat/x", "/skills/pdf/"};

  Result<rm::RemotePreview> preview = rm::preview(source, hub.endpoints());
  ASSERT_TRUE(preview.ok()) << preview.error().to_string();
  EXPECT_EQ(preview->commit, first);
  EXPECT_EQ(preview->directory, "pdf");
  EXPECT_EQ(preview->name, "PDF");
  EXPECT_EQ(preview->document, "---\nname: PDF\ndescription: reads pdf\n---\nv1\n");
  // The reference travels as one encoded segment.
  ASSERT_GE(hub.targets().size(), 2u);
  EXPECT_EQ(hub.targets()[0], "/repos/o/skills/commits/feat%2Fx");
  EXPECT_EQ(hub.targets()[1], "/o/skills/tar.gz/" + first);
  EXPECT_TRUE(home.tmp_empty());

  const sk::SkillLibrary lib = sk::SkillLibrary::standard();
  Result<sk::Skill> installed = rm::install(lib, source, preview->commit, hub.endpoints());
  ASSERT_TRUE(installed.ok()) << installed.error().to_string();
  EXPECT_EQ(installed->revision, preview->revision);
  EXPECT_TRUE(refused_with(rm::install(lib, source, preview->commit, hub.endpoints()),
                           rm::kAlreadyInstalledMessage));
  Result<rm::RemoteSource> recorded = rm::remote_source(lib, installed->id, hub.endpoints());
  ASSERT_TRUE(recorded.ok()) << recorded.error().to_string();
  EXPECT_EQ(*recorded, source);

  // The branch moves on: the old preview can no longer be installed.
  put_file(hub.repo() / "skills" / "pdf" / "SKILL.md", "---\nname: PDF\n---\nv2\n");
  const std::string second = hub.commit("two");
  // The old copy has to go first, so that the install below can't be refused for being already
  // installed.
  ASSERT_TRUE(lib.uninstall(installed->id, installed->revision).ok());
  EXPECT_TRUE(refused_with(rm::install(lib, source, first, hub.endpoints()), rm::kMovedMessage));
  EXPECT_TRUE(lib.list()->managed.empty());
  // A skill placed by hand whose name differs only in case: the two could not
  // be carried in one resource backup.
  const fs::path by_hand = home.root() / "data" / "skill-library" / "installed" / "PDF";
  put_file(by_hand / "SKILL.md", "---\nname: PDF\n---\nmine\n");
  // The folder to install is pdf and the one on disk is PDF, two names on Linux but one where case
  // is ignored. The message names the folder already there, and the count after it shows that
  // nothing was added.
  EXPECT_TRUE(refused_with(rm::install(lib, source, second, hub.endpoints()), rm::case_twin_message("PDF")));
  EXPECT_EQ(lib.list()->managed.size(), 1u);
  fs::remove_all(by_hand);
  Result<sk::Skill> fresh = rm::install(lib, source, second, hub.endpoints());
  ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();

  // Update: enabled copies block it; the old copy lands under backups.
  ASSERT_TRUE(lib.toggle(fresh->id, fresh->revision, "codex", true).ok());
  put_file(hub.repo() / "skills" / "pdf" / "SKILL.md", "---\nname: PDF\n---\nv3\n");
  const std::string third = hub.commit("three");
  // Revision and commit are both right here, so the enabled codex copy is the only ground for
  // refusal. The two refusals that follow each spoil one argument: first the revision, then the
  // commit, since second is no longer the latest.
  EXPECT_TRUE(refused_with(rm::update(lib, fresh->id, fresh->revision, third, hub.endpoints()),
                           rm::kDisableCopiesMessage));
  ASSERT_TRUE(lib.toggle(fresh->id, fresh->revision, "codex", false).ok());
  EXPECT_TRUE(refused_with(rm::update(lib, fresh->id, "stale", third, hub.endpoints()),
                           rm::kStaleRevisionMessage));
  EXPECT_TRUE(refused_with(rm::update(lib, fresh->id, fresh->revision, second, hub.endpoints()),
                           rm::kMovedMessage));
  Result<sk::Skill> updated = rm::update(lib, fresh->id, fresh->revision, third, hub.endpoints());
  ASSERT_TRUE(updated.ok()) << updated.error().to_string();
  EXPECT_NE(updated->revision, fresh->revision);
  const sk::Catalog c = *lib.list();
  ASSERT_EQ(c.backups.size(), 2u);  // the uninstall's and the update's
  // The two backups are told apart by id. An update's begins with 12 characters of the skill id
  // and a dash; an uninstall's begins with 23 digits, so its 13th character is a digit and can't
  // match.
  const auto update_backup = std::find_if(c.backups.begin(), c.backups.end(), [&](const sk::Backup& b) {
    return b.id.rfind(fresh->id.substr(0, 12) + "-", 0) == 0;
  });
  ASSERT_NE(update_backup, c.backups.end());
  EXPECT_EQ(sk::tree(home.root() / "data" / "skill-library" / "backups" / update_backup->id / "pdf")->revision,
            fresh->revision);
  EXPECT_TRUE(home.tmp_empty());

  // A local edit breaks the link to the source.
  put_file(home.root() / "data" / "skill-library" / "installed" / "pdf" / "run.sh", "edited\n");
  EXPECT_TRUE(refused_with(rm::remote_source(lib, fresh->id, hub.endpoints()), rm::kLocalEditsMessage));
}

TEST(RemoteSkill, SourceChecks) {
  struct Case {
    rm::RemoteSource source;
    std::string_view refusal;  // empty: accepted
  };
  // Values sit at the limits: a reference may have 200 characters but not 201, and a repository
  // name of 101 is too long. Outer spaces, a closing slash and repeated .git endings are
  // tolerated. In a path, "..", .git and an empty component are refused, while another dot folder
  // such as .hidden is allowed.
  const Case cases[] = {
      {{"o/r", "", ""}, ""},
      {{" https://github.com/o/r.git.git/ ", "", ""}, ""},
      {{"http://github.com/o/r", "", ""}, rm::kBadRepositoryMessage},
      {{"github.com/o/r", "", ""}, rm::kBadRepositoryMessage},
      {{"o/r/x", "", ""}, rm::kBadRepositoryMessage},
      {{"../r", "", ""}, rm::kBadRepositoryMessage},
      {{"o/..", "", ""}, rm::kBadRepositoryMessage},
      {{"o/" + std::string(101, 'r'), "", ""}, rm::kBadRepositoryMessage},
      {{"o/r", std::string(200, 'b'), ""}, ""},
      {{"o/r", std::string(201, 'b'), ""}, rm::kBadReferenceMessage},
      {{"o/r", "a\tb", ""}, rm::kBadReferenceMessage},
      {{"o/r", "", "a/../b"}, rm::kBadPathMessage},
      {{"o/r", "", "a/.git/b"}, rm::kBadPathMessage},
      {{"o/r", "", "a//b"}, rm::kBadPathMessage},
      {{"o/r", "", "a/.hidden/b"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.repository + " | " + c.source.reference + " | " + c.source.path);
    auto r = rm::repository(c.source, rm::Endpoints::standard());
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      EXPECT_TRUE(refused_with(r, c.refusal));
    }
  }
  // A reference of "." or ".." could only ever be a dot segment.
  rm::Endpoints local{"http://127.0.0.1:1", "http://127.0.0.1:1", "https://github.com/", ""};
  EXPECT_TRUE(refused_with(rm::fetch({"o/r", "..", ""}, std::nullopt, local), rm::kBadReferenceMessage));
  // Traced: the outer spaces go, '/' becomes %2F and '%' becomes %25, which turns %2e into %252e.
  // Were the percent sign left alone, %2e would read as an encoded dot. A reference of spaces only
  // counts as empty and asks for HEAD.
  EXPECT_EQ(*rm::commit_url(local, "o", "r", " a/b%2e "), "http://127.0.0.1:1/repos/o/r/commits/a%2Fb%252e");
  EXPECT_EQ(*rm::commit_url(local, "o", "r", "  "), "http://127.0.0.1:1/repos/o/r/commits/HEAD");
}

TEST(RemoteSkill, RepliesAndCaps) {
  HttpServer server;
  const std::string base = server.url("/").substr(0, server.url("/").size() - 1);
  const rm::Endpoints endpoints{base, base, "https://github.com/", ""};
  const std::string sha(40, 'a');
  // A redirect isn't followed: its status comes back as a failed download, whatever Location says.
  server.on("GET", "/repos/o/moved/commits/HEAD", [](const HttpRequest&) {
    return reply_of(301, {{"Location", "https://elsewhere/"}}, "");
  });
  EXPECT_TRUE(refused_with(rm::fetch({"o/moved", "", ""}, std::nullopt, endpoints),
                           "GitHub 下载失败（HTTP 301）。"));
  EXPECT_TRUE(refused_with(rm::fetch({"o/none", "", ""}, std::nullopt, endpoints),
                           "GitHub 下载失败（HTTP 404）。"));
  // An id must be 40 hex digits: here one is short, one long, and one has the right length but a
  // letter outside a to f. The number sent further down shows that the JSON type matters too.
  for (const std::string& bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(40, 'g')}) {
    server.on("GET", "/repos/o/bad/commits/HEAD", [bad](const HttpRequest&) {
      return reply_of(200, {}, R"({"sha":")" + bad + R"("})");
    });
    EXPECT_TRUE(refused_with(rm::fetch({"o/bad", "", ""}, std::nullopt, endpoints), rm::kBadCommitMessage));
  }
  server.on("GET", "/repos/o/bad/commits/HEAD", [](const HttpRequest&) { return reply_of(200, {}, R"({"sha":1})"); });
  EXPECT_TRUE(refused_with(rm::fetch({"o/bad", "", ""}, std::nullopt, endpoints), rm::kBadCommitMessage));

  // A commit reply of exactly 8 MiB is read; one byte more is refused, and a
  // declared length over the cap is refused before the body is read.
  const std::string head = R"({"sha":")" + sha + R"(","pad":")";
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    // The 2 stands for the closing quote and brace, so the body is head + (cap - head - 2 + extra)
    // + 2 = cap + extra bytes, that is 8388608 and then 8388609.
    std::string body = head + std::string(rm::kMaxCommitReplyBytes - head.size() - 2 + extra, 'x') + "\"}";
    server.on("GET", "/repos/o/big/commits/HEAD", [body](const HttpRequest&) { return reply_of(200, {}, body); });
    server.on("GET", "/o/big/tar.gz/" + sha, [](const HttpRequest&) { return reply_of(200, {}, "archive"); });
    Result<rm::Download> d = rm::fetch({"o/big", "", ""}, std::nullopt, endpoints);
    if (extra == 0) {
      ASSERT_TRUE(d.ok()) << d.error().to_string();
      EXPECT_EQ(d->archive, "archive");
    } else {
      EXPECT_TRUE(refused_with(d, rm::kTooLargeMessage));
    }
  }
  server.on("GET", "/repos/o/liar/commits/HEAD", [](const HttpRequest&) {
    // The two bytes really sent are well under the cap and carry no sha; getting the size message
    // shows that the announced length is judged first.
    HttpReply reply = reply_of(200, {}, "{}");
    reply.announced_length = rm::kMaxCommitReplyBytes + 1;
    return reply;
  });
  EXPECT_TRUE(refused_with(rm::fetch({"o/liar", "", ""}, std::nullopt, endpoints), rm::kTooLargeMessage));
  server.on("GET", "/repos/o/cut/commits/HEAD", [](const HttpRequest&) {
    // Only 6 of the 100 announced bytes arrive. A short body must count as an interrupted transfer
    // and not as a malformed commit reply.
    HttpReply reply = reply_of(200, {}, "{\"sha\"");
    reply.announced_length = 100;
    return reply;
  });
  EXPECT_TRUE(refused_with(rm::fetch({"o/cut", "", ""}, std::nullopt, endpoints), rm::kInterruptedMessage));
  const std::string closed = "http://127.0.0.1:" + std::to_string(kovra_test::closed_port());
  EXPECT_TRUE(refused_with(rm::fetch({"o/r", "", ""}, std::nullopt, {closed, closed, "https://github.com/", ""}),
                           rm::kConnectMessage));
}

// Archives built by Python's tarfile; each hostile one is refused and leaves
// no temporary folder behind.
TEST(RemoteSkill, HostileArchivesAreRefused) {
  RemoteHome home;
  const fs::path script = home.root() / "make.py";
  // Arguments are the kind and the output path. Each archive starts with s/SKILL.md under one top
  // folder, and a kind with no branch, such as plain, gets nothing more. With that file, the 999
  // and 1000 added ones make 1000 and 1001. For long-dotdot the 70 steps up outnumber the 62
  // folders entered, and the name is too long for the plain header field, so it travels in a PAX
  // record.
  put_file(script, R"PY(
import gzip, io, sys, tarfile
kind, out = sys.argv[1], sys.argv[2]
top = "r-" + "a" * 40 + "/"
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
    def add(name, data=b"", type=tarfile.REGTYPE, link="", size=None):
        info = tarfile.TarInfo(name)
        info.type = type
        info.linkname = link
        info.size = len(data) if size is None else size
        t.addfile(info, io.BytesIO(data) if type == tarfile.REGTYPE and size is None else None)
    add(top + "s/SKILL.md", b"---\nname: s\n---\n")
    if kind == "dotdot": add(top + "s/../../x", b"x")
    if kind == "absolute": add("/etc/x", b"x")
    if kind == "symlink-in": add(top + "s/l", type=tarfile.SYMTYPE, link="SKILL.md")
    if kind == "symlink-out": add(top + "s/l", type=tarfile.SYMTYPE, link="/etc/passwd")
    if kind == "hardlink-in": add(top + "s/h", type=tarfile.LNKTYPE, link=top + "s/SKILL.md")
    if kind == "hardlink-out": add(top + "s/h", type=tarfile.LNKTYPE, link="/etc/passwd")
    if kind == "fifo": add(top + "s/p", type=tarfile.FIFOTYPE)
    if kind == "long-dotdot": add(top + "s/" + "d/" * 60 + "../" * 70 + "x", b"x")
    if kind == "many":
        for i in range(50001): add(top + "o/%d" % i)
    if kind == "files1000":
        for i in range(999): add(top + "s/f%d" % i)
    if kind == "files1001":
        for i in range(1000): add(top + "s/f%d" % i)
    if kind == "link-elsewhere": add(top + "other/l", type=tarfile.SYMTYPE, link="/etc/passwd")
    # Names Linux allows that the resource backup refuses.
    if kind == "case-twins": add(top + "s/README", b"x"); add(top + "s/readme", b"y")
    if kind == "colon": add(top + "s/a:b.md", b"x")
    if kind == "question": add(top + "s/why?.md", b"x")
    if kind == "device": add(top + "s/docs/aux.txt", b"x")
    if kind == "file-as-folder": add(top + "s/Docs/a.md", b"x"); add(top + "s/docs", b"y")
    if kind == "odd-name-elsewhere": add(top + "other/a:b.md", b"x")
    if kind == "not-utf8": add(top + "s/caf\udce9.md", b"x")
data = buf.getvalue()
if kind == "declared":
    # A header declaring 300 MiB whose body never comes.
    first = tarfile.TarInfo(top + "s/SKILL.md"); first.size = 1
    big = tarfile.TarInfo(top + "s/big"); big.size = 300 * 1024 * 1024
    data = first.tobuf(tarfile.PAX_FORMAT) + b"x" + b"\0" * 511 + big.tobuf(tarfile.PAX_FORMAT)
if kind == "bomb":
    # 300 MiB of zeros in one entry, a few hundred KiB compressed.
    class Zero(io.RawIOBase):
        def readable(self): return True
        def readinto(self, b):
            b[:] = bytes(len(b))
            return len(b)
    with tarfile.open(out, "w:gz", compresslevel=9) as t:
        info = tarfile.TarInfo(top + "s/SKILL.md"); info.size = 0; t.addfile(info, io.BytesIO())
        info = tarfile.TarInfo(top + "s/z"); info.size = 300 * 1024 * 1024
        t.addfile(info, io.BufferedReader(Zero()))
    sys.exit(0)
open(out, "wb").write(gzip.compress(data, 9))
)PY");
  // Names the backup refuses: the message names the entry.
  const std::string twins = rm::unportable_name_message("readme");
  // Names are relative to the skill folder, so s/docs/aux.txt is reported as docs/aux.txt. Where
  // two entries clash, the later one is named: readme after README, docs after Docs/a.md.
  const std::string colon = rm::unportable_name_message("a:b.md");
  const std::string question = rm::unportable_name_message("why?.md");
  const std::string device = rm::unportable_name_message("docs/aux.txt");
  const std::string file_as_folder = rm::unportable_name_message("docs");
  // The archive holds the single byte E9, which is not valid UTF-8 by itself; the message shows
  // the replacement character U+FFFD, the three bytes here, in its place.
  const std::string not_utf8 = rm::unportable_name_message("caf\xef\xbf\xbd.md");
  // The string_views own no text: the message strings above have to outlive the loop, and a
  // temporary put straight into the table would dangle.
  struct Case {
    std::string kind;
    std::string_view refusal;       // empty: accepted
    std::string_view scan_refusal;  // of the search for the skill "s"; empty: found
  };
  // Links and unportable names matter to unpack only inside the wanted folder s, as the two
  // elsewhere rows show, whereas unsafe paths and the entry and inflated size limits apply to the
  // whole archive. The search passes over links and odd names but keeps the path and limit rules.
  // It also finds s among 1001 files, a count that only unpack refuses.
  const Case cases[] = {
      {"plain", "", ""},
      {"dotdot", rm::kUnsafePathMessage, rm::kScanUnsafePathMessage},
      {"absolute", rm::kUnsafePathMessage, rm::kScanUnsafePathMessage},
      {"long-dotdot", rm::kUnsafePathMessage, rm::kScanUnsafePathMessage},
      {"symlink-in", rm::kLinkMessage, ""},
      {"symlink-out", rm::kLinkMessage, ""},
      {"hardlink-in", rm::kLinkMessage, ""},
      {"hardlink-out", rm::kLinkMessage, ""},
      {"fifo", rm::kLinkMessage, ""},
      {"link-elsewhere", "", ""},
      {"many", rm::kTooManyEntriesMessage, rm::kScanLimitMessage},
      {"files1000", "", ""},
      {"files1001", rm::kSkillTooLargeMessage, ""},
      {"declared", rm::kInflatedTooLargeMessage, rm::kScanLimitMessage},
      {"bomb", rm::kInflatedTooLargeMessage, rm::kScanLimitMessage},
      {"case-twins", twins, ""},
      {"colon", colon, ""},
      {"question", question, ""},
      {"device", device, ""},
      {"file-as-folder", file_as_folder, ""},
      {"odd-name-elsewhere", "", ""},
      {"not-utf8", not_utf8, ""},
  };
  const rm::RemoteSource source{"o/r", "", "s"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const fs::path archive = home.root() / (c.kind + ".tar.gz");
    must_run({"/usr/bin/env", "python3", script.string(), c.kind, archive.string()});
    {
      // The inner block ends the life of the returned temporary folder, which must be gone before
      // tmp_empty is checked at the end of the round.
      Result<rm::TempFolder> r = rm::unpack(kovra_test::read_file(archive), source);
      if (c.refusal.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        const fs::path folder = *rm::downloaded_path(r->path());
        EXPECT_EQ(folder.filename(), "s");
        EXPECT_TRUE(sk::tree(folder).ok());
      } else {
        EXPECT_TRUE(refused_with(r, c.refusal));
      }
    }
    Result<std::string> found = rm::discover_path(kovra_test::read_file(archive), "s");
    if (c.scan_refusal.empty()) {
      EXPECT_EQ(found.ok() ? *found : found.error().to_string(), "s");
    } else {
      EXPECT_TRUE(refused_with(found, c.scan_refusal));
    }
    EXPECT_TRUE(home.tmp_empty());
  }
}

// A skill named by the directory is found by its folder name, or else by
// the name in its SKILL.md front matter; two candidates are never guessed.
TEST(RemoteSkill, DiscoverPathByFolderThenFrontMatter) {
  RemoteHome home;
  FakeGitHub hub(home.root());
  // Archives the newest commit straight from git, with no server, because discover_path takes the
  // bytes themselves. The repository keeps its files between calls, so each archive holds the
  // earlier skills too.
  const auto archive_of = [&](const std::string& message) {
    const std::string sha = hub.commit(message);
    const fs::path out = home.root() / (sha + ".tgz");
    hub.git({"archive", "--format=tar.gz", "--prefix=skills-" + sha + "/", "-o", out.string(), sha});
    return kovra_test::read_file(out);
  };
  // The skill at the root has no folder name and can be found by front matter alone. Further down,
  // after/ has a second name behind the closing fence, spaced/ has an indented key, and pdf.md has
  // the right front matter under the wrong file name; none of these may count.
  put_file(hub.repo() / "SKILL.md", "---\nname: 'root-skill'\n---\n");
  put_file(hub.repo() / "skills" / "pdf" / "SKILL.md", "---\nname: Reader\n---\n");
  put_file(hub.repo() / "other" / "SKILL.md", "---\ndescription: x\nname: \"pdf\"\n---\n");
  put_file(hub.repo() / "after" / "SKILL.md", "---\nname: x\n---\nname: late\n");
  put_file(hub.repo() / "spaced" / "SKILL.md", "---\n name: spaced-name\n---\n");
  put_file(hub.repo() / "pdf.md", "---\nname: pdf\n---\n");
  std::string archive = archive_of("one");
  struct Case {
    std::string id;
    std::string found;  // the path, or the refusal
  };
  // An empty result for root-skill is a find, not a refusal: it is the path of the repository
  // root. The last three ids break the id rules and get their own message, not the one for a skill
  // that isn't there.
  const Case cases[] = {
      {"pdf", "skills/pdf"},  // the folder wins over the front matter of other/
      {"root-skill", ""},
      {"late", std::string(rm::kSkillNotInRepositoryMessage)},
      {"spaced-name", std::string(rm::kSkillNotInRepositoryMessage)},
      {"Reader", "skills/pdf"},
      {"nothing", std::string(rm::kSkillNotInRepositoryMessage)},
      {".pdf", std::string(rm::kBadSkillIdMessage)},
      {"a/b", std::string(rm::kBadSkillIdMessage)},
      {"", std::string(rm::kBadSkillIdMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Result<std::string> r = rm::discover_path(archive, c.id);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.found);
  }
  // A second folder of the same name makes the search ambiguous.
  put_file(hub.repo() / "more" / "pdf" / "SKILL.md", "---\nname: PDF2\n---\n");
  archive = archive_of("two");
  EXPECT_TRUE(refused_with(rm::discover_path(archive, "pdf"), rm::kSkillTwiceMessage));
  // A SKILL.md that is not UTF-8 fails the search rather than being skipped.
  put_file(hub.repo() / "bad" / "SKILL.md", "---\nname: \xff\n---\n");
  archive = archive_of("three");
  // No folder is called Reader, so the search has to turn to front matter and meets the bad byte.
  // Skipping that file could hide a second match.
  Result<std::string> r = rm::discover_path(archive, "Reader");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::Io);
}

TEST(RemoteSkill, PreviewOfADirectoryResult) {
  RemoteHome home;
  FakeGitHub hub(home.root());
  put_file(hub.repo() / "skills" / "pdf" / "SKILL.md", "---\nname: PDF\ndescription: reads pdf\n---\nbody\n");
  put_file(hub.repo() / "docs" / "SKILL.md", "---\nname: docs\n---\n");
  const std::string sha = hub.commit("one");
  hub.serve("HEAD", "main");

  // The caller's path is dropped; the found folder takes its place.
  Result<rm::RemotePreview> p = rm::preview_discovered({"o/skills", "", "docs"}, "pdf", hub.endpoints());
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  // Only the path is filled in; the reference stays empty instead of being pinned to the commit,
  // which is returned separately.
  EXPECT_EQ(p->source, (rm::RemoteSource{"o/skills", "", "skills/pdf"}));
  EXPECT_EQ(p->commit, sha);
  EXPECT_EQ(p->directory, "pdf");
  EXPECT_EQ(p->name, "PDF");
  EXPECT_EQ(p->description, "reads pdf");
  EXPECT_EQ(p->document, "---\nname: PDF\ndescription: reads pdf\n---\nbody\n");
  EXPECT_TRUE(home.tmp_empty());

  // The preview's source and commit install exactly what was shown.
  const sk::SkillLibrary lib = sk::SkillLibrary::standard();
  Result<sk::Skill> installed = rm::install(lib, p->source, p->commit, hub.endpoints());
  ASSERT_TRUE(installed.ok()) << installed.error().to_string();
  EXPECT_EQ(installed->revision, p->revision);

  put_file(hub.repo() / "copy" / "pdf" / "SKILL.md", "---\nname: PDF\n---\n");
  hub.commit("two");
  // The commit just made is picked up with no new serve call, and it holds two folders named pdf.
  EXPECT_TRUE(refused_with(rm::preview_discovered({"o/skills", "", ""}, "pdf", hub.endpoints()),
                           rm::kSkillTwiceMessage));
  EXPECT_TRUE(home.tmp_empty());
}

}  // namespace
