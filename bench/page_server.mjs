// Serves the built page from `dist` on loopback, with `extra` (path → body)
// served beside it, for the page benchmarks.
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { extname, join } from "node:path";

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml" };

export async function servePage(dist, extra = {}) {
  const server = createServer((req, res) => {
    const path = req.url.split("?")[0];
    if (Object.hasOwn(extra, path)) {
      res.writeHead(200, { "content-type": types[extname(path)] ?? "text/html" });
      return res.end(extra[path]);
    }
    try {
      const body = readFileSync(join(dist, path === "/" ? "index.html" : path));
      res.writeHead(200, { "content-type": types[extname(path)] ?? "text/html" });
      res.end(body);
    } catch { res.writeHead(404); res.end(); }
  }).listen(0, "127.0.0.1");
  await new Promise((r) => server.once("listening", r));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}
