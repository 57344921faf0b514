// The page's one way to the back end: the bridge object that the window
// injects as `window.__kovra` (a WebKit script message handler in the
// application, an HTTP transport in the test harness).

export interface ErrorRecord {
  code: string;
  message: string;
  params?: Record<string, unknown>;
}

export type Unsubscribe = () => void;

export interface Bridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe>;
}

declare global {
  interface Window {
    __kovra?: Bridge;
  }
}

export function bridge(): Bridge | undefined {
  return typeof window === "undefined" ? undefined : window.__kovra;
}

// True inside the application's window (or the harness), false in an
// ordinary browser tab.
export function inApplication(): boolean {
  return bridge() !== undefined;
}

// Every rejection the page sees has `code` and `message`: a record with a
// code is passed on as it is; anything else (a text, an Error, nothing)
// becomes INTERNAL with its text.
export function toErrorRecord(value: unknown): ErrorRecord {
  if (value !== null && typeof value === "object" && "code" in value) {
    const record = value as { code: unknown; message?: unknown };
    if (typeof record.message === "string") return value as ErrorRecord;
    return { ...(value as object), code: String(record.code), message: String(record.message ?? "") } as ErrorRecord;
  }
  if (value instanceof Error) return { code: "INTERNAL", message: value.message };
  return { code: "INTERNAL", message: String(value) };
}

export function isErrorRecord(value: unknown): value is ErrorRecord {
  return (
    value !== null &&
    typeof value === "object" &&
    typeof (value as ErrorRecord).code === "string" &&
    typeof (value as ErrorRecord).message === "string"
  );
}

// Calls one command by name; the argument object defaults to {}.
export async function call<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) throw { code: "INTERNAL", message: "command bridge unavailable" } satisfies ErrorRecord;
  try {
    return (await b.invoke(command, args ?? {})) as T;
  } catch (e) {
    throw toErrorRecord(e);
  }
}

// Registers a handler for a back-end event; resolves to its removal.
export async function subscribe(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe> {
  const b = bridge();
  if (!b) throw { code: "INTERNAL", message: "command bridge unavailable" } satisfies ErrorRecord;
  return b.listen(event, handler);
}
