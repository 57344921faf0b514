// The records start-up kept as they are: each says what is damaged, where it
// lies, which file every kept copy is and what to do.
import { render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import type { DamagedRecord } from "../commands";
import { DamagedRecords } from "./DamagedRecords";

const root = document.createElement("div");
afterEach(() => render(null, root));

const point: DamagedRecord = {
  kind: "recovery_point", tool: "codex", path: "/d/backups/configuration/17-op/codex",
  problem: "恢复记录 /d/backups/configuration/17-op/codex/ledger.json 已损坏（可能被截断），无法解析",
  advice: "该文件夹中的副本是操作前的文件，已原样保留。",
  copies: [{ copy: "/d/backups/configuration/17-op/codex/0.backup", original: "/h/.codex/config.toml" },
    { copy: "/d/backups/configuration/17-op/codex/7.backup", original: null }],
};
const store: DamagedRecord = {
  kind: "secure_store", tool: null, path: "/d/vault.json", kept_at: "/d/vault.json.damaged-20260101T000000Z",
  problem: "凭据存储文件已损坏（可能被截断）", advice: "原文件已原样移到 /d/vault.json.damaged-20260101T000000Z，请重新登录。",
};

describe("DamagedRecords", () => {
  it("names the damage, the place, each copy's file and the way on", () => {
    render(<DamagedRecords records={[store, point]} />, root);
    const banners = [...root.querySelectorAll("[data-testid=damaged-record]")].map((b) => b.textContent ?? "");
    expect(banners).toHaveLength(2);
    expect(banners[0]).toContain("凭据存储文件已损坏");
    expect(banners[0]).toContain("/d/vault.json");
    expect(banners[0]).toContain("请重新登录");
    expect(banners[1]).toContain("Codex 配置未能回滚");
    expect(banners[1]).toContain("ledger.json 已损坏");
    expect(banners[1]).toContain("0.backup 是 /h/.codex/config.toml 的副本");
    expect(banners[1]).toContain("7.backup 是 （无法确定对应的文件） 的副本");
  });

  it("shows nothing when nothing is damaged", () => {
    render(<DamagedRecords records={[]} />, root);
    expect(root.innerHTML).toBe("");
    render(<DamagedRecords records={undefined} />, root);
    expect(root.innerHTML).toBe("");
  });
});
