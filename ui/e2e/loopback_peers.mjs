// Loopback peers of the settings and update tests: Apache httpd serving a
// WebDAV folder with Basic authentication, a test CA with server
// certificates, a signed update feed (Debian's minisign) that sends its
// package slowly, the official device-authorisation endpoints and the
// providers' balance APIs. Every server listens on 127.0.0.1 and stops with
// the test.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { connect, createServer as netServer } from "node:net";
import { join } from "node:path";

const free = () => new Promise((resolve) => {
  const s = netServer().listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
});
const accepting = (port) => new Promise((resolve) => {
  const c = connect(port, "127.0.0.1", () => { c.end(); resolve(true); });
  c.on("error", () => resolve(false));
});

// Apache with mod_dav_fs at "/dav/" for "alice" / "wonderland".
export async function startWebdav(dir) {
  mkdirSync(join(dir, "dav"), { recursive: true });
  const port = await free();
  execFileSync("htpasswd", ["-cbB", join(dir, "users"), "alice", "wonderland"], { stdio: "ignore" });
  const m = "/usr/lib/apache2/modules/";
  const mods = ["mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic", "alias", "dav", "dav_fs"];
  writeFileSync(join(dir, "httpd.conf"), [
    `ServerRoot ${dir}`, "ServerName 127.0.0.1", `PidFile ${join(dir, "httpd.pid")}`, `ErrorLog ${join(dir, "error.log")}`,
    `Listen 127.0.0.1:${port}`, ...mods.map((mod) => `LoadModule ${mod}_module ${m}mod_${mod}.so`),
    `DavLockDB ${join(dir, "davlock")}`, `DocumentRoot ${dir}`, `Alias /dav ${join(dir, "dav")}`,
    `<Directory ${join(dir, "dav")}>`, "  Dav On", "  AuthType Basic", "  AuthName dav", `  AuthUserFile ${join(dir, "users")}`,
    "  Require valid-user", "</Directory>", ""].join("\n"));
  const child = spawn("/usr/sbin/apache2", ["-DFOREGROUND", "-f", join(dir, "httpd.conf")], { stdio: "ignore" });
  for (let i = 0; i < 200 && !(await accepting(port)); i++) await new Promise((r) => setTimeout(r, 25));
  return { endpoint: `http://127.0.0.1:${port}/dav/`, folder: join(dir, "dav"), stop: () => child.kill("SIGTERM") };
}

// A CA and one server certificate for 127.0.0.1 and the given names.
export function makeCa(dir, names = []) {
  mkdirSync(dir, { recursive: true });
  const f = (n) => join(dir, n);
  const run = (args) => execFileSync("openssl", args, { stdio: "ignore" });
  run(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f("ca.key"), "-out", f("ca.pem"),
    "-days", "2", "-subj", "/CN=Kovra test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"]);
  run(["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f("server.key"), "-out", f("server.csr"),
    "-subj", "/CN=127.0.0.1"]);
  const san = ["IP:127.0.0.1", "DNS:localhost", ...names.map((n) => `DNS:${n}`)].join(",");
  writeFileSync(f("ext.cnf"), `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  run(["x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-CAcreateserial", "-out", f("server.pem"),
    "-days", "2", "-extfile", f("ext.cnf")]);
  return { ca: f("ca.pem"), key: readFileSync(f("server.key")), cert: readFileSync(f("server.pem")) };
}

// One HTTPS server on 127.0.0.1 answering with `handler`.
export async function startTls(tls, handler) {
  const server = createServer({ key: tls.key, cert: tls.cert }, handler);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { origin: `https://127.0.0.1:${server.address().port}`, port: server.address().port,
    stop: () => { server.closeAllConnections(); server.close(); } };
}

// A signed release: the package's trusted comment binds version and file.
export function signRelease(dir, version, file, bytes) {
  mkdirSync(dir, { recursive: true });
  const key = join(dir, "release.key");
  const pub = join(dir, "release.pub");
  execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", key], { stdio: "ignore" });
  const pkg = join(dir, file);
  writeFileSync(pkg, bytes);
  execFileSync("minisign", ["-S", "-s", key, "-m", pkg, "-x", `${pkg}.minisig`, "-t", `version:${version}\tfile:${file}`], { stdio: "ignore" });
  return { publicKey: readFileSync(pub).toString("base64"), signature: readFileSync(`${pkg}.minisig`, "utf8") };
}

// Sends `bytes` in `parts` pieces, `gap` ms apart, with its length declared.
export function slowBody(res, bytes, parts, gap) {
  res.writeHead(200, { "content-type": "application/octet-stream", "content-length": bytes.length });
  let i = 0;
  const step = Math.ceil(bytes.length / parts);
  const next = () => {
    if (res.destroyed) return;
    const chunk = bytes.subarray(i * step, (i + 1) * step);
    i++;
    if (i >= parts) return res.end(chunk);
    res.write(chunk);
    setTimeout(next, gap);
  };
  next();
}
