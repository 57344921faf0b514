// A WebSocket endpoint over HTTPS for the Codex connection check's tests.
//
//   node ws_peer.mjs CERT KEY MODE
//
// Prints "READY <port>" once it listens on 127.0.0.1, then one JSON line per
// event: {"event":"request",...} with the request's method, target, raw
// headers and the number of bytes that came with the head; {"event":"data"}
// when anything arrives after the request head; {"event":"closed"} when the
// client's connection ends. MODE decides the answer:
//   upgrade  the real upgrade of npm ws (which checks the key and version)
//   hold     the same, after a line arrives on standard input
//   404, 426, 301, 200   that status, without upgrading
//   bad101   a 101 whose accept value is wrong
//   never    no answer at all
// It stops when its standard input closes.
import { readFileSync } from "node:fs";
import { createServer } from "node:https";
import { createInterface } from "node:readline";
import { WebSocketServer } from "ws";

const [cert, key, mode] = process.argv.slice(2);
const wss = new WebSocketServer({ noServer: true });
const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) });
const emit = (record) => process.stdout.write(JSON.stringify(record) + "\n");

const waiting = [];
const lines = createInterface({ input: process.stdin });
lines.on("line", () => {
  const next = waiting.shift();
  if (next) next();
});
lines.on("close", () => process.exit(0));

const statusText = { 200: "OK", 301: "Moved Permanently", 404: "Not Found", 426: "Upgrade Required" };

server.on("upgrade", (req, socket, head) => {
  emit({ event: "request", method: req.method, url: req.url, headers: req.rawHeaders, head: head.length });
  socket.on("close", () => emit({ event: "closed" }));
  const upgrade = () =>
    wss.handleUpgrade(req, socket, head, (ws) => {
      ws.on("message", () => emit({ event: "data" }));
      ws.on("error", () => {});
    });
  if (mode === "upgrade") return upgrade();
  socket.on("data", () => emit({ event: "data" }));
  socket.on("error", () => {});
  if (mode === "hold") return waiting.push(upgrade);
  if (mode === "never") return;
  if (mode === "bad101") {
    socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                 "Sec-WebSocket-Accept: dGhpcyBpcyBub3QgaXQ=\r\n\r\n");
    return;
  }
  const status = Number(mode);
  const location = status === 301 ? "Location: https://127.0.0.1/elsewhere\r\n" : "";
  socket.end(`HTTP/1.1 ${status} ${statusText[status]}\r\n${location}Content-Length: 5\r\nConnection: close\r\n\r\nhello`);
});

server.listen(0, "127.0.0.1", () => process.stdout.write(`READY ${server.address().port}\n`));
