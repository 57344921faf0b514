// An npm registry mirror on 127.0.0.1 over TLS for the install steps of the
// browser tests: it serves the package folders it is given (the test peers'
// installed copies of Codex and Claude Code, their platform packages) as
// packuments and tarballs, the way a registry mirror does. Optional
// dependencies it does not hold (other platforms' packages) are listed for a
// platform no machine has, so that npm skips them as it does on a real
// registry. The certificate is made here; npm trusts it through its cafile.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createReadStream, existsSync, mkdirSync, readFileSync, renameSync, statSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";

const sha = (file, algorithm, encoding) => new Promise((res, rej) => {
  const hash = createHash(algorithm);
  createReadStream(file).on("data", (d) => hash.update(d)).on("end", () => res(hash.digest(encoding))).on("error", rej);
});

// The folder packed as npm packs it (entries under "package/"), once per
// name and version in `cache`. Packing is bulk work: it yields the processor
// to the browser tests running beside it, whose tool probes have time limits.
async function tarball(folder, manifest, cache) {
  const file = join(cache, `${manifest.name.replace(/[@/]/g, "_")}-${manifest.version}.tgz`);
  if (!existsSync(file)) {
    execFileSync("nice", ["-n", "19", "tar", "-C", folder, "--transform", "s,^\\.,package,", "--exclude", "./node_modules",
      "-I", "gzip -1", "-cf", `${file}.part`, "."]);
    renameSync(`${file}.part`, file);
  }
  return { file, integrity: `sha512-${await sha(file, "sha512", "base64")}`, shasum: await sha(file, "sha1", "hex"),
    size: statSync(file).size };
}

// Starts the mirror over `folders` (package folders); `cache` keeps the
// tarballs between runs. Returns { url, cafile, requests, close }.
export async function startMirror({ folders, cache, work }) {
  mkdirSync(cache, { recursive: true });
  const key = join(work, "mirror-key.pem");
  const cafile = join(work, "mirror-cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", key, "-out", cafile, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
  { stdio: "ignore" });
  const packuments = new Map();
  const files = new Map();
  const requests = [];
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cafile) }, (req, res) => {
    const path = decodeURIComponent(req.url.split("?")[0]);
    requests.push(path);
    if (files.has(path)) {
      res.writeHead(200, { "content-type": "application/octet-stream", "content-length": statSync(files.get(path)).size });
      return createReadStream(files.get(path)).pipe(res);
    }
    const doc = packuments.get(path.slice(1));
    if (!doc) { res.writeHead(404, { "content-type": "application/json" }); return res.end("{\"error\":\"Not found\"}"); }
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(doc));
  }).listen(0, "127.0.0.1");
  await new Promise((r) => server.once("listening", r));
  const url = `https://127.0.0.1:${server.address().port}`;

  const wanted = new Map();  // name -> versions other packages ask for
  const packument = (name) => {
    if (!packuments.has(name)) packuments.set(name, { name, "dist-tags": {}, versions: {} });
    return packuments.get(name);
  };
  for (const folder of folders) {
    const manifest = JSON.parse(readFileSync(join(folder, "package.json"), "utf8"));
    const packed = await tarball(folder, manifest, cache);
    const at = `/-/${manifest.name}/${manifest.version}.tgz`;
    files.set(at, packed.file);
    const doc = packument(manifest.name);
    doc.versions[manifest.version] = { ...manifest, _id: `${manifest.name}@${manifest.version}`,
      dist: { tarball: `${url}${at}`, integrity: packed.integrity, shasum: packed.shasum, unpackedSize: packed.size } };
    if (!manifest.version.includes("-")) doc["dist-tags"].latest = manifest.version;
    for (const [dep, range] of Object.entries(manifest.optionalDependencies ?? {})) {
      const alias = /^npm:(.+)@([^@]+)$/.exec(range);
      const [target, version] = alias ? [alias[1], alias[2]] : [dep, range.replace(/^[\^~]/, "")];
      if (!wanted.has(target)) wanted.set(target, new Set());
      wanted.get(target).add(version);
    }
  }
  for (const [name, versions] of wanted) {
    const doc = packument(name);
    for (const version of versions) {
      if (doc.versions[version]) continue;
      doc.versions[version] = { name, version, _id: `${name}@${version}`, os: ["none"], cpu: ["none"],
        dist: { tarball: `${url}/-/absent.tgz`, shasum: "0".repeat(40) } };
    }
    if (!doc["dist-tags"].latest) doc["dist-tags"].latest = [...versions][0];
  }
  return { url, cafile, requests, close: () => server.close() };
}
