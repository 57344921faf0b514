// The settings page's rules: pass phrases, the full recovery's lines, the
// restore preview, the cloud form and which saved providers have a balance
// the page can query.
import type { Snapshot } from "../commands";
import type { Rec } from "../app/routes";
import { BALANCE_HOSTS } from "./balanceHosts";

const encoder = new TextEncoder();

export const PASSPHRASE_MIN_BYTES = 12;
export const PASSPHRASE_MAX_BYTES = 1024;

// Valid when its UTF-8 encoding is 12 to 1024 bytes long: four Chinese
// characters are enough, eleven ASCII letters are not.
export function passphraseValid(passphrase: string): boolean {
  const bytes = encoder.encode(passphrase).length;
  return bytes >= PASSPHRASE_MIN_BYTES && bytes <= PASSPHRASE_MAX_BYTES;
}

// Where "按工具恢复原始配置" leads: the maintenance page, which selects the
// Codex that exists here and offers its restore of the original files.
export const RESTORE_BY_TOOL_ROUTE = "/maintenance";

const RESTORED_CLIENTS: Record<string, string> = {
  gemini: "Gemini CLI", claude_desktop: "Claude Code 桌面版", workbuddy: "WorkBuddy", antigravity: "Antigravity Desktop",
};

// The clients that keep several providers in files of their own.
const BINDING_CLIENTS: Record<string, string> = { gemini: "Gemini CLI", opencode: "OpenCode" };

// The clients whose connection mode the full recovery leaves first.
const MODE_CLIENTS: Record<string, string> = { codex: "Codex", claude: "Claude Code CLI" };

// A kept copy of a tool's file that still holds a key the app wrote.
const KEY_LEFT_PREFIX = "kept copy still holds a key this application wrote: ";
// A secure store set aside as damaged that could not be removed: it holds
// the keys it held then.
const STORE_LEFT_PREFIX = "damaged secure store set aside earlier not removed: ";
const RECORD_DAMAGED_LINE = "record of the keys this application wrote is damaged: kept copies may still hold some of them";

// A tool whose record is lost: the copies from before its first connection
// are named, and put back by a second run given the confirmation.
const UNCONFIRMED = /^(codex config\/auth|claude settings) not restored: its record is lost; confirm (\S+) to put back its cop(?:ies|y) from before the first connection: (.*)$/;

// The confirmations the full recovery's answer asks for, in its order.
export function recoveryConfirmations(lines: string[]): string[] {
  return lines.map((l) => UNCONFIRMED.exec(l)?.[2]).filter((c): c is string => typeof c === "string");
}

// One line of the full recovery's answer as the user reads it; the
// prefixes are tried in this order.
export function recoveryLine(line: string): string {
  if (line === "codex config/auth restored to pre-connect originals") return "已将 Codex 配置和认证文件恢复到接入前的原始版本。";
  if (line === "codex config/auth not restored: no copy from before the first connection") {
    return "未能恢复 Codex 配置和认证文件：没有首次接入前的副本，文件未做改动，Codex 仍在使用中转接入。可在“诊断与维护”中对 Codex 使用“断开接入”。";
  }
  const unconfirmed = UNCONFIRMED.exec(line);
  if (unconfirmed) {
    const tool = unconfirmed[1].startsWith("codex") ? "Codex 配置和认证文件" : "Claude Code 的受管环境配置";
    const uses = unconfirmed[1].startsWith("codex") ? "Codex" : "Claude Code";
    return `未能恢复 ${tool}：接入记录已丢失或损坏，无法核对首次接入前的副本是否完整，文件未做改动，${uses} 仍在使用中转接入。首次接入前的副本在：${unconfirmed[3]}。核对无误后，可确认用这些副本恢复。`;
  }
  if (line === "claude settings env reverted") return "已撤销 Claude Code 的受管环境配置。";
  if (line === "claude settings not restored: no record of the connection, its files left as they are") {
    return "未能撤销 Claude Code 的受管环境配置：没有找到接入记录，无法分辨哪些设置是你自己的，文件未做改动。可在“接入配置”中重新连接一次 Claude Code，再在“诊断与维护”中使用“断开接入”。";
  }
  if (line === "signed out; refresh token revocation sent") return "已退出登录，并已请求吊销刷新令牌。";
  if (/^all secure store entries of \S+ deleted$/.test(line)) return "已删除本应用在系统安全存储中的全部条目。";
  if (/^secure store entries of \S+ deleted but the keys this application wrote into the copies named, kept to clean them next time$/.test(line)) {
    return "已删除本应用在系统安全存储中的条目，只保留本应用写入上述副本的密钥的记录，供下次执行本操作时清除这些副本。";
  }
  const cleaned = /^keys this application wrote taken out of kept copies: (\d+)$/.exec(line);
  if (cleaned) return `已从 ${cleaned[1]} 份保留的副本中删除本应用写入的密钥，副本的其余内容保持不变。`;
  const restoredPrefix = "additional client restored ";
  const restored = line.startsWith(restoredPrefix) ? line.slice(restoredPrefix.length) : "";
  if (Object.prototype.hasOwnProperty.call(RESTORED_CLIENTS, restored)) {
    return `已将 ${RESTORED_CLIENTS[restored]} 的配置恢复到接入前的原始版本。`;
  }
  const notRestored = /^additional client (\S+) not restored: its record is in the damaged secure store kept at (.*)$/.exec(line);
  if (notRestored) {
    const label = Object.prototype.hasOwnProperty.call(RESTORED_CLIENTS, notRestored[1]) ? RESTORED_CLIENTS[notRestored[1]] : notRestored[1];
    return `未能恢复 ${label} 的配置：接入前的原始配置记录随损坏的凭据存储一起被移开，无法读取，客户端的文件未做改动，可能仍含本应用写入的密钥。损坏的凭据存储文件保留在：${notRestored[2]}`;
  }
  const noRecord = /^additional client (\S+) not restored: no record of its original, its files left as they are$/.exec(line);
  if (noRecord) {
    const label = Object.prototype.hasOwnProperty.call(RESTORED_CLIENTS, noRecord[1]) ? RESTORED_CLIENTS[noRecord[1]] : noRecord[1];
    return `未能恢复 ${label} 的配置：没有找到接入前的原始配置记录，客户端的文件未做改动，可能仍含本应用写入的密钥，请在该客户端中检查并删除。`;
  }
  const noBinding = /^provider binding (\S+) not restored: no record of its binding, its files left as they are, their original kept at (.*)$/.exec(line);
  if (noBinding) {
    const label = Object.prototype.hasOwnProperty.call(BINDING_CLIENTS, noBinding[1]) ? BINDING_CLIENTS[noBinding[1]] : noBinding[1];
    return `未能恢复 ${label} 的配置：本应用的服务商绑定记录已丢失，无法分辨文件中哪些设置是你自己的，客户端的文件未做改动，可能仍含本应用写入的密钥，请在该客户端中检查并删除。首次绑定前的原始文件保留在：${noBinding[2]}`;
  }
  if (line === RECORD_DAMAGED_LINE) return "记录本应用写入密钥的凭据条目已损坏，保留的副本中可能仍有本应用写入的密钥未被清除。";
  const modePrefix = "client restored ";
  const mode = line.startsWith(modePrefix) ? line.slice(modePrefix.length) : "";
  if (Object.prototype.hasOwnProperty.call(MODE_CLIENTS, mode)) {
    return `已将 ${MODE_CLIENTS[mode]} 的接入配置恢复到接入前的版本。`;
  }
  const prefixed: [string, string][] = [
    ["preserved user-modified binary ", "已保留由用户修改的程序："],
    ["removed ", "已移除受管程序："],
    ["already absent ", "程序已不存在："],
    ["codex config/auth not restored: its copies from before the first connection disagree: ",
      "未能恢复 Codex 配置和认证文件：首次接入前的副本内容不一致，无法确认哪一份完整，文件未做改动，Codex 仍在使用中转接入。请核对这些副本："],
    ["codex config/auth not restored: its copy from before the first connection is cut short: ",
      "未能恢复 Codex 配置和认证文件：首次接入前的副本不完整（可能已被截断），也没有校验值可以核对，文件未做改动，Codex 仍在使用中转接入。请核对这些副本："],
    ["codex config/auth not restored: its copy from before the first connection is lost: ",
      "未能恢复 Codex 配置和认证文件：首次接入前的副本已丢失，文件未做改动，Codex 仍在使用中转接入。可在“诊断与维护”中对 Codex 使用“断开接入”，把接入时修改的配置项恢复为接入前的值。丢失的副本："],
    ["codex config/auth not restored: its copy from before the first connection is changed: ",
      "未能恢复 Codex 配置和认证文件：首次接入前的副本已被改动，与记录的校验值不符，文件未做改动，Codex 仍在使用中转接入。可在“诊断与维护”中对 Codex 使用“断开接入”，把接入时修改的配置项恢复为接入前的值。被改动的副本："],
    ["codex connection cut short put back from the copies kept in: ", "上次中断的 Codex 接入已从保留的副本恢复，副本仍保留在："],
    ["claude settings restored from its copy from before the first connection: ", "已用确认过的首次接入前副本恢复 Claude Code 的配置："],
    ["codex connection cut short put back, its notice not cleared; copies kept in: ",
      "上次中断的 Codex 接入已从保留的副本恢复，但未能标记为已处理，其提示可能仍会显示；副本仍保留在："],
    ["codex connection cut short kept as it was, its record damaged: ", "上次中断的 Codex 接入未能回滚（恢复记录已损坏），该次接入前的副本原样保留在："],
    ["kept files a restore replaced: ", "恢复时被替换的文件已保留在："],
    [KEY_LEFT_PREFIX, "这份保留的副本仍含本应用写入的密钥，未能清除，请手动删除该文件或其中的密钥："],
    ["damaged secure store set aside earlier removed: ", "已删除此前因损坏而移开的凭据存储文件（其中含有本应用保存的密钥）："],
    [STORE_LEFT_PREFIX, "此前因损坏而移开的凭据存储文件未能删除，其中仍含本应用保存的密钥，请手动删除："],
    ["kept copy of codex left with its key while codex is not restored: ",
      "Codex 未能恢复，这份保留的副本暂未清除本应用写入的密钥；Codex 恢复或断开接入后再次执行本操作即可清除："],
  ];
  for (const [prefix, shown] of prefixed) {
    if (line.startsWith(prefix)) return shown + line.slice(prefix.length);
  }
  return "原生恢复流程返回了额外记录；请在诊断中心检查受管文件状态。";
}

// Whether the full recovery's answer tells of a tool it could not put
// back: then the page does not call the recovery completed.
export function recoveryIncomplete(lines: string[]): boolean {
  return lines.some((l) => / not restored(:|$)/.test(l) || l.startsWith("codex connection cut short kept as it was"));
}

// Whether the full recovery's answer names a kept copy that still holds a
// key the app wrote: then the page does not call the cleaning completed.
export function recoveryKeysLeft(lines: string[]): boolean {
  return lines.some((l) => l.startsWith(KEY_LEFT_PREFIX) || l.startsWith(STORE_LEFT_PREFIX) || l === RECORD_DAMAGED_LINE);
}

export interface PreviewEntry {
  kind: string;
  name: string;
  action: string;
}

export const PREVIEW_ROWS = 200;

export interface PreviewSummary {
  added: number;
  skipped: number;
  rows: PreviewEntry[];
  more: string | null;
}

export function previewSummary(entries: unknown): PreviewSummary {
  const list = Array.isArray(entries) ? (entries as PreviewEntry[]) : [];
  const added = list.filter((e) => e?.action === "add").length;
  return {
    added,
    skipped: list.length - added,
    rows: list.slice(0, PREVIEW_ROWS),
    more: list.length > PREVIEW_ROWS ? `共 ${list.length} 项，预览显示前 ${PREVIEW_ROWS} 项。` : null,
  };
}

// The 资源 column of a restore preview: the library stores' entries come
// with their member names, the others with their names already.
const RESOURCE_KINDS: Record<string, string> = { servers: "MCP 服务器", prompts: "提示词", projects: "项目" };
export function resourceKind(kind: unknown): string {
  const k = String(kind ?? "");
  return RESOURCE_KINDS[k] ?? k;
}

export function previewAction(action: string): string {
  return action === "add" ? "新增到库" : "保留本机 / 跳过";
}

export interface RemoteForm {
  kind: "webdav" | "s3";
  endpoint: string;
  object_key: string;
  username: string;
  password: string;
  access_key_id: string;
  secret_access_key: string;
  region: string;
  bucket: string;
  session_token: string;
}

export function initialRemote(): RemoteForm {
  return {
    kind: "webdav", endpoint: "", object_key: "Kovra/resources.kovra-backup", username: "", password: "",
    access_key_id: "", secret_access_key: "", region: "us-east-1", bucket: "", session_token: "",
  };
}

// A saved provider whose address is the official balance API of one of the
// supported providers: HTTPS on the default port and one of the known hosts.
export function balanceEligible(baseUrl: unknown, hosts: readonly string[] = BALANCE_HOSTS): boolean {
  if (typeof baseUrl !== "string") return false;
  let url: URL;
  try {
    url = new URL(baseUrl);
  } catch {
    return false;
  }
  if (url.protocol !== "https:") return false;
  if (url.port !== "" && url.port !== "443") return false;
  return hosts.includes(url.hostname.toLowerCase());
}

// Changes of who is signed in clear the page's messages and drop the
// results of actions started before.
export function identityKey(snap: Snapshot | null): string {
  const settings = (snap?.settings ?? {}) as Rec;
  const who = snap?.account_subject || snap?.username || "";
  return `${settings.issuer ?? ""}:${who}:${snap?.signed_in ? "true" : "false"}`;
}

// The hint under a stored balance: when it was read and whether it is stale.
export function balanceHint(checked: string, resultRevision: unknown, currentRevision: unknown, failedSince: boolean): string {
  let hint = checked;
  if (resultRevision !== currentRevision) hint += " · 配置已变化，需重新查询";
  if (failedSince) hint += " · 上次成功结果，当前查询失败";
  return hint;
}
