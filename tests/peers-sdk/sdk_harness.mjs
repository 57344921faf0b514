// The official SDKs as clients of converted replies and synthesised streams.
//
//   node sdk_harness.mjs <server root> <canonical fixture folder>
//
// The server under <root>/u/<upstream format> converts each request it gets
// to that upstream format, answers with the canonical reply of the upstream
// converted back, and synthesises the client's stream when asked. For every
// client/upstream pair this drives the SDK's plain call and its own stream
// helper, and checks that both give the canonical answer: the text, one call
// of get_weather for Lyon, and the output token count. Prints one line per
// check and exits 1 when any failed.
import fs from 'node:fs';
import path from 'node:path';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { GoogleGenAI } from '@google/genai';

const [root, fixtures] = process.argv.slice(2);
const formats = ['anthropic', 'openai_responses', 'gemini_native', 'openai_chat'];
const TEXT = 'Paris is 21 °C. Shall I check Lyon?';
const request = (client) => {
  const body = JSON.parse(fs.readFileSync(path.join(fixtures, `${client}.request.json`), 'utf8'));
  delete body.stream;
  return body;
};

function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: got ${a}, expected ${e}`);
}

const clients = {
  async anthropic(base) {
    const sdk = new Anthropic({ apiKey: 'test-key', baseURL: base, maxRetries: 0, timeout: 20000 });
    const check = (m) => {
      expectEqual(m.content.map((b) => b.type), ['text', 'tool_use'], 'blocks');
      expectEqual(m.content[0].text, TEXT, 'text');
      expectEqual([m.content[1].name, m.content[1].input], ['get_weather', { city: 'Lyon' }], 'tool use');
      expectEqual(m.stop_reason, 'tool_use', 'stop reason');
      expectEqual(m.usage.output_tokens, 3, 'output tokens');
    };
    check(await sdk.messages.create(request('anthropic')));
    const stream = sdk.messages.stream(request('anthropic'));
    let text = '';
    stream.on('text', (t) => { text += t; });
    check(await stream.finalMessage());
    expectEqual(text, TEXT, 'streamed text');
  },
  async openai_responses(base) {
    const sdk = new OpenAI({ apiKey: 'test-key', baseURL: `${base}/v1`, maxRetries: 0, timeout: 20000 });
    const check = (r) => {
      expectEqual(r.output.map((i) => i.type), ['message', 'function_call'], 'items');
      expectEqual(r.output_text, TEXT, 'output text');
      const call = r.output[1];
      expectEqual([call.name, JSON.parse(call.arguments)], ['get_weather', { city: 'Lyon' }], 'call');
      expectEqual(r.status, 'completed', 'status');
      expectEqual(r.usage.output_tokens, 3, 'output tokens');
    };
    check(await sdk.responses.create(request('openai_responses')));
    const stream = sdk.responses.stream(request('openai_responses'));
    let text = '';
    stream.on('response.output_text.delta', (e) => { text += e.delta; });
    check(await stream.finalResponse());
    expectEqual(text, TEXT, 'streamed text');
  },
  async openai_chat(base) {
    const sdk = new OpenAI({ apiKey: 'test-key', baseURL: `${base}/v1`, maxRetries: 0, timeout: 20000 });
    const check = (c) => {
      const m = c.choices[0].message;
      expectEqual(m.content, TEXT, 'content');
      const call = m.tool_calls[0];
      expectEqual([call.function.name, JSON.parse(call.function.arguments)], ['get_weather', { city: 'Lyon' }], 'call');
      expectEqual(c.choices[0].finish_reason, 'tool_calls', 'finish reason');
    };
    const plain = await sdk.chat.completions.create(request('openai_chat'));
    check(plain);
    expectEqual(plain.usage.completion_tokens, 3, 'completion tokens');
    const stream = sdk.chat.completions.stream(request('openai_chat'));
    let text = '';
    stream.on('content', (delta) => { text += delta; });
    check(await stream.finalChatCompletion());
    expectEqual(text, TEXT, 'streamed text');
  },
  async gemini_native(base) {
    const sdk = new GoogleGenAI({ apiKey: 'test-key', httpOptions: { baseUrl: `${base}/`, apiVersion: 'v1beta', timeout: 20000 } });
    const body = request('gemini_native');
    const params = {
      model: 'route-model',
      contents: body.contents,
      config: {
        systemInstruction: body.systemInstruction,
        tools: body.tools,
        toolConfig: body.toolConfig,
        ...body.generationConfig,
      },
    };
    const check = (text, calls, usage) => {
      expectEqual(text, TEXT, 'text');
      expectEqual(calls.map((c) => [c.name, c.args]), [['get_weather', { city: 'Lyon' }]], 'calls');
      expectEqual(usage.candidatesTokenCount, 3, 'candidates tokens');
    };
    const plain = await sdk.models.generateContent(params);
    check(plain.text, plain.functionCalls, plain.usageMetadata);
    let text = '';
    const calls = [];
    let usage;
    for await (const chunk of await sdk.models.generateContentStream(params)) {
      text += chunk.text ?? '';
      calls.push(...(chunk.functionCalls ?? []));
      usage = chunk.usageMetadata ?? usage;
    }
    check(text, calls, usage);
  },
};

let failed = 0;
for (const upstream of formats) {
  for (const client of formats) {
    if (client === upstream) continue;
    const pair = `${client} <- ${upstream}`;
    try {
      await clients[client](`${root}/u/${upstream}`);
      console.log(`ok ${pair}`);
    } catch (e) {
      failed += 1;
      console.log(`FAILED ${pair}: ${e && e.message ? e.message : e}`);
    }
  }
}
process.exit(failed === 0 ? 0 : 1);
