import { describe, expect, it } from "vitest";
import { heldPort, portError, routedNames, routedWhileStopped } from "./ProxyPort";

describe("a proxy port held by another program", () => {
  it("is asked after only for a routed tool whose proxy is stopped", () => {
    const cases: [Record<string, unknown>[], boolean][] = [
      [[{ mode: "route", status: "stopped" }], true],
      [[null, { mode: "route", status: "stopped" }], true],
      [[{ mode: "route", status: "active" }], false],
      [[{ mode: "direct", status: "stopped" }], false],
      [[], false],
    ];
    for (const [views, expected] of cases) expect(routedWhileStopped(views)).toBe(expected);
  });

  it("is told from the proxy status only while the proxy is not running", () => {
    expect(heldPort({ running: false, port_taken: true, config: { port: 15721 } })).toBe(15721);
    expect(heldPort({ running: true, port_taken: true, config: { port: 15721 } })).toBeNull();
    expect(heldPort({ running: false, config: { port: 15721 } })).toBeNull();
    expect(heldPort(null)).toBeNull();
    expect(routedNames({ config: { routes: { codex: ["a"], claude: ["b"], dsh: ["c"] } } })).toBe("Codex、Claude Code、dsh");
    expect(routedNames({ config: { routes: {} } })).toBe("路由模式中的工具");
  });

  it("takes a new port from 1024 to 65535 other than the held one", () => {
    const cases: [string, string | null][] = [
      ["15722", null], [" 1024 ", null], ["65535", null],
      ["1023", "请输入 1024 到 65535 之间的端口。"], ["65536", "请输入 1024 到 65535 之间的端口。"],
      ["", "请输入 1024 到 65535 之间的端口。"], ["15e3", "请输入 1024 到 65535 之间的端口。"],
      ["15721", "新端口与被占用的端口相同。"],
    ];
    for (const [text, expected] of cases) expect(portError(text, 15721)).toBe(expected);
  });
});
