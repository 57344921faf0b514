// The page's bundle sizes, read from the build's manifest.
//   node bench/page_sizes.mjs UI_DIST
// Prints the plain and brotli sizes of the main script, the main style sheet
// and the sessions page script against their reference sizes, and fails only
// when one is more than twice its reference.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync } from "node:zlib";
import { fileURLToPath } from "node:url";

export const REFERENCE = { script: 550975, style: 103668, sessions: 49254 };

// The three files as the manifest names them (paths inside the dist folder).
export function pageFiles(dist) {
  const manifest = JSON.parse(readFileSync(join(dist, ".vite", "manifest.json"), "utf8"));
  const chunks = Object.values(manifest);
  const entry = chunks.find((c) => c.isEntry);
  const sessions = chunks.find((c) => c.isDynamicEntry && /(^|\/)SessionsPage\.tsx$/.test(c.src ?? ""));
  if (!entry || !entry.css?.length) throw new Error("the manifest names no entry script with a style sheet");
  if (!sessions) throw new Error("the manifest names no sessions page chunk");
  return { script: entry.file, style: entry.css[0], sessions: sessions.file };
}

export function sizes(dist) {
  const files = pageFiles(dist);
  return Object.entries(files).map(([kind, file]) => {
    const bytes = readFileSync(join(dist, file));
    return { kind, file, plain: bytes.length, brotli: brotliCompressSync(bytes).length, reference: REFERENCE[kind] };
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dist = process.argv[2];
  if (!dist) throw new Error("usage: page_sizes.mjs UI_DIST");
  let over = false;
  for (const s of sizes(dist)) {
    const limit = 2 * s.reference;
    const ok = s.plain <= limit;
    over ||= !ok;
    console.log(`${s.kind} ${s.file}: ${s.plain} B plain (${(s.plain / s.reference).toFixed(2)} of ${s.reference} B), ` +
      `${s.brotli} B brotli${ok ? "" : ` — OVER twice the reference (${limit} B)`}`);
  }
  process.exit(over ? 1 : 0);
}
