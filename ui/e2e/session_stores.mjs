// Session stores written by the real tools: Codex (`codex exec`), Claude
// Code (`claude -p`), Gemini CLI (`gemini -p`) and OpenCode (`opencode run`)
// each hold a conversation with a loopback relay that answers their own wire
// format, under the home and data folders the page harness reads.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const clis = {
  codex: join(root, "tests/peers-codex/node_modules/.bin/codex"),
  claude: join(root, "tests/peers-claude/node_modules/@anthropic-ai/claude-code/cli.js"),
  gemini: join(root, "tests/peers-gemini/node_modules/@google/gemini-cli/bundle/gemini.js"),
  opencode: join(root, "tests/peers-gemini/node_modules/.bin/opencode"),
};

const sse = (type, data) => `event: ${type}\ndata: ${JSON.stringify(data)}\n\n`;

function responsesStream(text) {
  const message = { type: "message", role: "assistant", id: "msg_1", status: "completed",
    content: [{ type: "output_text", text }] };
  return [
    { type: "response.created", response: { id: "resp_1", status: "in_progress" } },
    { type: "response.output_text.delta", item_id: "msg_1", delta: text },
    { type: "response.output_item.done", item: message },
    { type: "response.completed", response: { id: "resp_1", status: "completed", output: [message],
      usage: { input_tokens: 3, output_tokens: 2, total_tokens: 5 } } },
  ].map((e) => sse(e.type, e)).join("");
}

function messagesReply(body, text) {
  const message = { id: "msg_loopback", type: "message", role: "assistant", model: body.model ?? "unknown", content: [],
    stop_reason: null, stop_sequence: null, usage: { input_tokens: 3, output_tokens: 0 } };
  if (!body.stream) {
    return ["application/json", JSON.stringify({ ...message, content: [{ type: "text", text }], stop_reason: "end_turn" })];
  }
  return ["text/event-stream", [
    sse("message_start", { type: "message_start", message }),
    sse("content_block_start", { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }),
    sse("content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text } }),
    sse("content_block_stop", { type: "content_block_stop", index: 0 }),
    sse("message_delta", { type: "message_delta", delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 6 } }),
    sse("message_stop", { type: "message_stop" }),
  ].join("")];
}

function geminiReply(url, text) {
  const reply = JSON.stringify({ candidates: [{ content: { role: "model", parts: [{ text }] }, finishReason: "STOP", index: 0 }],
    usageMetadata: { promptTokenCount: 5, candidatesTokenCount: 5, totalTokenCount: 10 } });
  if (url.includes("alt=sse")) return ["text/event-stream", `data: ${reply}\r\n\r\n`];
  return ["application/json", url.includes(":countTokens") ? "{\"totalTokens\":5}" : reply];
}

function chatReply(body, text) {
  const base = { id: "c1", created: 1, model: body.model ?? "unknown" };
  const usage = { prompt_tokens: 5, completion_tokens: 5, total_tokens: 10 };
  if (!body.stream) {
    return ["application/json", JSON.stringify({ ...base, object: "chat.completion",
      choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }], usage })];
  }
  return ["text/event-stream",
    `data: ${JSON.stringify({ ...base, object: "chat.completion.chunk", choices: [{ index: 0, delta: { role: "assistant", content: text }, finish_reason: null }] })}\n\n` +
    `data: ${JSON.stringify({ ...base, object: "chat.completion.chunk", choices: [{ index: 0, delta: {}, finish_reason: "stop" }], usage })}\n\n` +
    "data: [DONE]\n\n"];
}

// A relay on 127.0.0.1 for the four tools; each answer carries `answer`.
export async function startRelay(answer) {
  const server = createServer((req, res) => {
    let raw = "";
    req.on("data", (d) => { raw += d; });
    req.on("end", () => {
      let body = {};
      try { body = JSON.parse(raw || "{}"); } catch { /* not JSON */ }
      const url = req.url ?? "";
      let reply = null;
      if (req.method === "POST" && url.startsWith("/v1/responses")) reply = ["text/event-stream", responsesStream(answer)];
      else if (req.method === "POST" && url.startsWith("/v1/messages")) reply = messagesReply(body, answer);
      else if (req.method === "POST" && url.startsWith("/v1beta/models/")) reply = geminiReply(url, answer);
      else if (req.method === "POST" && url.startsWith("/v1/chat/completions")) reply = chatReply(body, answer);
      if (!reply) { res.writeHead(404, { "content-type": "application/json" }); res.end("{}"); return; }
      res.writeHead(200, { "content-type": reply[0], "cache-control": "no-cache" });
      res.end(reply[1]);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, close: () => new Promise((r) => server.close(r)) };
}

// The folders the page harness reads for a work folder (see startHarness).
export function storeHomes(work) {
  return { home: join(work, "home"), xdgData: join(work, "xdg"), xdgConfig: join(work, "config") };
}

function run(file, args, env, cwd) {
  return new Promise((res) => {
    const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
      !/^(OPENAI_|CODEX_|ANTHROPIC_|GEMINI_|GOOGLE_|OPENCODE_|CLAUDE_CONFIG_DIR|https?_proxy|HTTPS?_PROXY|ALL_PROXY|NODE_OPTIONS)/.test(k)));
    const proc = spawn(file, args, { env: { ...clean, NO_PROXY: "127.0.0.1,localhost", NO_COLOR: "1", ...env }, cwd,
      stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    proc.stdout.on("data", (d) => { out += d; });
    proc.stderr.on("data", (d) => { out += d; });
    const timer = setTimeout(() => proc.kill("SIGKILL"), 180_000);
    proc.on("close", (code) => { clearTimeout(timer); res({ ok: code === 0, out }); });
  });
}

// Runs one tool once in `project` under the harness's folders; resolves to
// the tool's output, rejects when it fails.
export async function ask(tool, { work, relay, project, prompt, resume }) {
  const h = storeHomes(work);
  mkdirSync(project, { recursive: true });
  const base = { HOME: h.home, XDG_DATA_HOME: h.xdgData, XDG_CONFIG_HOME: h.xdgConfig, XDG_CACHE_HOME: join(work, "cache"),
    XDG_STATE_HOME: join(work, "state"), PWD: project };
  let ran;
  if (tool === "codex") {
    const codexHome = join(h.home, ".codex");
    mkdirSync(codexHome, { recursive: true });
    writeFileSync(join(codexHome, "config.toml"), `model = "gpt-kovra-loopback"\nmodel_provider = "loop"\n\n` +
      `[model_providers.loop]\nname = "Loopback"\nbase_url = "${relay.url}/v1"\nwire_api = "responses"\n` +
      `experimental_bearer_token = "sk-loopback"\n`);
    const args = resume ? ["exec", "--skip-git-repo-check", "resume", resume, prompt] : ["exec", "--skip-git-repo-check", prompt];
    ran = await run(clis.codex, args, { ...base, CODEX_HOME: codexHome }, project);
  } else if (tool === "claude") {
    ran = await run("/usr/bin/node", [clis.claude, "-p", prompt], {
      ...base, CLAUDE_CONFIG_DIR: join(h.home, ".claude"), ANTHROPIC_BASE_URL: relay.url, ANTHROPIC_AUTH_TOKEN: "sk-loopback",
      ANTHROPIC_MODEL: "claude-kovra-loopback", DISABLE_AUTOUPDATER: "1", DISABLE_TELEMETRY: "1", DISABLE_ERROR_REPORTING: "1",
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1" }, project);
  } else if (tool === "gemini") {
    const dir = join(h.home, ".gemini");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "settings.json"), JSON.stringify({ security: { auth: { selectedType: "gemini-api-key" } },
      privacy: { usageStatisticsEnabled: false }, general: { enableAutoUpdate: false } }));
    ran = await run("/usr/bin/node", [clis.gemini, "-p", prompt], {
      ...base, GEMINI_CLI_HOME: h.home, GEMINI_CLI_TRUST_WORKSPACE: "true", GEMINI_API_KEY: "sk-loopback",
      GOOGLE_GEMINI_BASE_URL: relay.url, GEMINI_MODEL: "gemini-kovra-loopback" }, project);
  } else if (tool === "opencode") {
    const dir = join(h.xdgConfig, "opencode");
    mkdirSync(dir, { recursive: true });
    const model = "gpt-kovra-loopback";
    writeFileSync(join(dir, "opencode.json"), JSON.stringify({ $schema: "https://opencode.ai/config.json", autoupdate: false,
      share: "disabled", model: `loop/${model}`, provider: { loop: { npm: "@ai-sdk/openai-compatible", name: "Loopback",
        options: { baseURL: `${relay.url}/v1`, apiKey: "sk-loopback" }, models: { [model]: { name: model } } } } }, null, 2));
    ran = await run(clis.opencode, ["run", prompt], { ...base, OPENCODE_DISABLE_AUTOUPDATE: "1", OPENCODE_DISABLE_SHARE: "1",
      OPENCODE_DISABLE_MODELS_FETCH: "1" }, project);
  } else {
    throw new Error(`no such tool ${tool}`);
  }
  if (!ran.ok) throw new Error(`${tool} failed:\n${ran.out.slice(-3000)}`);
  return ran.out;
}
