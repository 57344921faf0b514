// For the component tests: a bridge that answers commands from a table and
// records every call, and a root element to render into.
import { render } from "preact";
import { act } from "preact/test-utils";

export type Answer = (args: Record<string, unknown>) => unknown;

export interface TestBridge {
  calls: [string, Record<string, unknown>][];
  // The page's "app-event" listener, once it listens.
  emit: ((payload: unknown) => void) | null;
}

// Installs the bridge: a command with an answer gets it, others `fallback`
// (null, or a thrown error record when `strict`).
export function installBridge(answers: () => Record<string, Answer>, strict = false): TestBridge {
  const bridge: TestBridge = { calls: [], emit: null };
  Object.defineProperty(window, "__kovra", {
    configurable: true,
    value: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        bridge.calls.push([cmd, args]);
        const answer = answers()[cmd];
        if (answer) return answer(args);
        if (strict) throw { code: "INTERNAL", message: `no answer for ${cmd}` };
        return null;
      },
      listen: async (event: string, handler: (payload: unknown) => void) => {
        if (event === "app-event") bridge.emit = handler;
        return () => {};
      },
    },
  });
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) { this.setAttribute("open", ""); };
  return bridge;
}

export function newRoot(): HTMLElement {
  const root = document.createElement("div");
  document.body.append(root);
  return root;
}

export function removeRoot(root: HTMLElement): void {
  render(null, root);
  root.remove();
  delete (window as unknown as { __kovra?: unknown }).__kovra;
}

// Renders and effects settle one round per act, so a few rounds in a row.
export async function flush(): Promise<void> {
  for (let i = 0; i < 8; i++) await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
}
