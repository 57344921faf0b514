// The official SDKs as clients of the local proxy.
//
//   node proxy_client.mjs <openai|anthropic> <base URL> <token> <stream: 0|1>
//
// Prints the answer's text on one line.
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

const [kind, base, token, stream] = process.argv.slice(2);
if (kind === 'openai') {
  const sdk = new OpenAI({ apiKey: token, baseURL: base, maxRetries: 0, timeout: 20000 });
  const messages = [{ role: 'user', content: 'Hi' }];
  if (stream === '1') {
    const s = await sdk.chat.completions.create({ model: 'ignored', messages, stream: true });
    let text = '';
    for await (const chunk of s) text += chunk.choices[0]?.delta?.content ?? '';
    console.log(text);
  } else {
    const r = await sdk.chat.completions.create({ model: 'ignored', messages });
    console.log(r.choices[0].message.content);
  }
} else {
  const sdk = new Anthropic({ apiKey: token, baseURL: base, maxRetries: 0, timeout: 20000 });
  const body = { model: 'ignored', max_tokens: 64, messages: [{ role: 'user', content: 'Hi' }] };
  if (stream === '1') {
    const s = sdk.messages.stream(body);
    let text = '';
    s.on('text', (t) => { text += t; });
    await s.finalMessage();
    console.log(text);
  } else {
    const m = await sdk.messages.create(body);
    console.log(m.content[0].text);
  }
}
