// The settings page: preferences, version, sign-in, the resource and cloud
// backups, official accounts, provider balances, the local proxy link and
// the advanced fold (key permissions, balance reminder, managed files and
// the full recovery).
import { useEffect, useRef, useState } from "preact/hooks";
import { toErrorRecord, type ErrorRecord } from "../bridge";
import { core } from "../commands";
import { useAppContext } from "../app/context";
import type { Go } from "../app/routes";
import { formatTime } from "../app/format";
import { Icon } from "../app/icons";
import { brandName, productName, type Rec } from "../app/routes";
import { Card, Confirm, ErrorBanner, Notice, PageHeader, Pill, Skeleton } from "../app/ui";
import { SignInEntrySelect } from "../keys/SignInEntry";
import { agentsCache } from "../setup/agents";
import { BackupCard, CloudCard } from "./Backup";
import { BalancesCard, OfficialAccountsCard } from "./Official";
import { identityKey, recoveryConfirmations, recoveryIncomplete, recoveryKeysLeft, recoveryLine, RESTORE_BY_TOOL_ROUTE } from "./rules";
import "./settings.css";

type Action = "appearance" | "startup" | "tray" | "notification" | "login" | "logout" | "recovery" | "test" | "path";

const THEMES: [string, string][] = [["light", "浅色"], ["dark", "深色"], ["system", "跟随系统"]];

export function SettingsPage({ go }: { go: Go }) {
  const { snapshot: snap, reload } = useAppContext();
  const [running, setRunning] = useState<Action | null>(null);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [status, setStatus] = useState("");
  const [entry, setEntry] = useState("main");
  const [advanced, setAdvanced] = useState(false);
  const [managed, setManaged] = useState<string[] | null>(null);
  const [managedError, setManagedError] = useState<ErrorRecord | null>(null);
  const [managedLoading, setManagedLoading] = useState(false);
  const [redetect, setRedetect] = useState(0);
  const [confirm, setConfirm] = useState<"logout" | "recovery" | null>(null);
  const [recovered, setRecovered] = useState<{ lines: string[]; incomplete: boolean; keysLeft: boolean; confirmations: string[] } | null>(null);
  const alive = useRef(true);
  const identity = identityKey(snap);
  const identityRef = useRef(identity);
  const managedSeq = useRef(0);
  useEffect(() => () => { alive.current = false; }, []);

  useEffect(() => {
    identityRef.current = identity;
    setError(null);
    setStatus("");
    setConfirm(null);
  }, [identity]);

  useEffect(() => {
    if (!advanced) return;
    const n = ++managedSeq.current;
    setManagedLoading(true);
    setManagedError(null);
    core.agents(false).then((view) => {
      if (!alive.current || n !== managedSeq.current) return;
      const list = (view as Rec)?.managed;
      setManaged(Array.isArray(list) ? list.map(String) : []);
    }, (e) => {
      if (alive.current && n === managedSeq.current) setManagedError(toErrorRecord(e));
    }).finally(() => {
      if (alive.current && n === managedSeq.current) setManagedLoading(false);
    });
  }, [advanced, redetect, identity]);

  if (!snap) return null;
  const settings = (snap.settings ?? {}) as Rec;

  // Settings actions run one at a time; an action started under another
  // identity shows neither its success text nor its error.
  const act = async (name: Action, work: () => Promise<unknown>, success = "") => {
    if (running) return false;
    const started = identityRef.current;
    setRunning(name);
    setError(null);
    setStatus("");
    let ok = false;
    try {
      await work();
      ok = true;
      if (alive.current && started === identityRef.current && success) setStatus(success);
    } catch (e) {
      if (alive.current && started === identityRef.current) setError(toErrorRecord(e));
    } finally {
      if (alive.current) setRunning(null);
    }
    return ok;
  };
  const prefer = (name: Action, patch: Rec) => act(name, async () => {
    await core.updateSettings(patch);
    await reload();
  }, "设置已保存。");
  const signIn = () => act("login", () => core.login(entry), "已打开系统浏览器，请完成登录与授权。");
  const confirmAction = async () => {
    if (confirm === "logout") {
      await act("logout", async () => {
        await core.logout();
        setConfirm(null);
        await reload();
      }, "已退出当前账户。");
    } else if (confirm === "recovery") {
      await recover();
    }
  };
  // The full recovery; given the confirmations an earlier run asked for, it
  // also puts back the copies those name.
  const recover = (acceptCopies?: string[]) => act("recovery", async () => {
    const lines = await core.uninstallRevert(acceptCopies);
    agentsCache.invalidate();
    if (!alive.current) return;
    const raw = (Array.isArray(lines) ? lines : []).map((l) => String(l));
    setRecovered({ lines: raw.map(recoveryLine), incomplete: recoveryIncomplete(raw), keysLeft: recoveryKeysLeft(raw),
      confirmations: recoveryConfirmations(raw) });
    setConfirm(null);
    setRedetect((n) => n + 1);
    await reload();
  });

  const theme = typeof settings.theme === "string" && settings.theme ? settings.theme : "system";
  const notify = (settings.notify ?? {}) as Rec;
  const busy = running !== null;
  const brand = brandName(snap);
  const signedName = snap.display_name || snap.username || "当前账户";
  const missingPermission = snap.signed_in && (!snap.user_key_read_available || !snap.user_key_write_available);
  const check = (label: string, value: boolean, name: Action, key: string) => (
    <label class="check">
      <input type="checkbox" checked={value} disabled={busy} onChange={(e) => void prefer(name, { [key]: (e.target as HTMLInputElement).checked })} />
      <span>{label}</span>
    </label>
  );

  return (
    <div class="settings-page">
      <PageHeader title="设置" />
      <ErrorBanner error={confirm ? null : error} />
      {status && <Notice tone="ok">{status}</Notice>}
      <div class="settings-grid">
        <Card title="偏好设置" className="settings-card">
          <div class="settings-row">
            <span class="form-label" id="appearance-label">外观</span>
            <div class="seg" role="group" aria-labelledby="appearance-label">
              {THEMES.map(([value, label]) => (
                <button type="button" key={value} class={`seg-item${theme === value ? " is-active" : ""}`} aria-pressed={theme === value}
                  disabled={busy} onClick={() => void prefer("appearance", { theme: value })}>{label}</button>
              ))}
            </div>
          </div>
          {check("登录系统时启动", settings.autostart === true, "startup", "autostart")}
          {check("关闭窗口后保留在托盘", settings.close_to_tray === true, "tray", "close_to_tray")}
          {check("余额不足时发送系统通知", notify.enabled === true, "notification", "notify_enabled")}
          <div class="settings-row">
            <span class="form-label">版本</span>
            <span>{productName(snap)} {snap.version}</span>
          </div>
        </Card>
        <Card title="账户登录" className="settings-card">
          {snap.signed_in ? (
            <div class="settings-signin">
              <div>
                <strong>{signedName}</strong>
                <p class="small muted">{String(snap.site?.display_name ?? "")}</p>
              </div>
              <button type="button" class="btn-ghost" disabled={busy} onClick={() => setConfirm("logout")}>退出登录</button>
            </div>
          ) : (
            <div class="settings-signin">
              <div>
                <strong>登录 {brand}</strong>
                <p class="small muted">登录后查看余额和使用量</p>
              </div>
              <button type="button" class="btn-primary" disabled={busy} onClick={() => void signIn()}>
                {running === "login" ? "正在打开浏览器…" : "使用浏览器登录"}
              </button>
            </div>
          )}
          <SignInEntrySelect snap={snap} value={entry} onChange={setEntry} disabled={busy} />
        </Card>
      </div>
      {snap.vault_backend === "file" && (
        <Notice tone="warn">系统凭据库当前不可用，已回退到仅当前用户可访问的本地文件。该文件不提供系统凭据库的加密保护。</Notice>
      )}
      <div class="settings-grid">
        <BackupCard reload={reload} />
        <CloudCard />
        <OfficialAccountsCard />
        <Card title="本地代理与路由" className="settings-card">
          <p class="muted">统一在接入配置中管理备用队列、代理启停和用量。</p>
          <div class="button-row">
            <button type="button" class="btn-ghost" onClick={() => go("/keys?section=routes&panel=proxy")}>
              <Icon name="share-network" size={16} />管理本地路由
            </button>
          </div>
        </Card>
        <BalancesCard />
      </div>
      <section class="card settings-advanced">
        <button type="button" class="fold-toggle" aria-expanded={advanced} onClick={() => setAdvanced((v) => !v)}>
          <Icon name={advanced ? "caret-down" : "caret-right"} size={16} />
          <span class="subsection-title">高级设置</span>
          <span class="small muted">权限、通知与诊断恢复</span>
        </button>
        {advanced && (
          <div class="advanced-body">
            <div class="advanced-section">
              <h3 class="subsection-title">账户与授权</h3>
              <dl class="facts">
                <div class="fact"><dt>读取个人密钥</dt><dd><Pill tone={snap.user_key_read_available ? "ok" : "muted"}>{snap.user_key_read_available ? "已授权" : "未授权"}</Pill></dd></div>
                <div class="fact"><dt>创建与编辑个人密钥</dt><dd><Pill tone={snap.user_key_write_available ? "ok" : "muted"}>{snap.user_key_write_available ? "已授权" : "未授权"}</Pill></dd></div>
                <div class="fact"><dt>专用密钥签发</dt><dd>{snap.key_minting_available ? "可用" : "不可用"}</dd></div>
                <div class="fact"><dt>默认密钥</dt><dd class="key-mask">{snap.has_cli_key ? String(settings.cli_key_masked || "已保存") : "未设置"}</dd></div>
                <div class="fact"><dt>凭据存储</dt><dd>{snap.vault_backend === "file" ? "受限权限本地文件" : "系统密钥库"}</dd></div>
              </dl>
              {missingPermission && <Notice tone="warn">部分密钥权限尚未授权。重新授权会在系统浏览器中展示申请内容；可用权限仍由站点决定。</Notice>}
              <div class="button-row">
                {snap.signed_in && <button type="button" class="btn-ghost" disabled={busy} onClick={() => void signIn()}>重新授权</button>}
                <button type="button" class="btn-link" onClick={() => go("/keys")}>管理密钥 →</button>
              </div>
            </div>
            <div class="advanced-section">
              <h3 class="subsection-title">余额提醒</h3>
              <div class="button-row">
                <button type="button" class="btn-ghost" disabled={busy}
                  onClick={() => void act("test", () => core.testNotification(), "已请求发送测试通知；显示结果取决于系统通知权限。")}>
                  {running === "test" ? "正在发送…" : "发送测试通知"}
                </button>
                <button type="button" class="btn-link" onClick={() => go("/account")}>设置提醒金额 →</button>
              </div>
              {notify.last_notified_at && <p class="small muted">上次提醒：{formatTime(notify.last_notified_at)}</p>}
            </div>
            <div class="advanced-section">
              <div class="section-head">
                <h3 class="subsection-title">本机受管文件</h3>
                <button type="button" class="btn-ghost" disabled={managedLoading || busy} onClick={() => setRedetect((n) => n + 1)}>
                  <Icon name="arrows-clockwise" size={16} spin={managedLoading} />重新检测
                </button>
              </div>
              <ErrorBanner error={managedError} />
              {managedLoading ? <Skeleton rows={3} /> : managed && managed.length === 0 ? <p class="muted">尚无受管文件。</p> : (
                <ul class="managed-list">
                  {(managed ?? []).map((p) => (
                    <li key={p}>
                      <button type="button" class="btn-link mono" disabled={busy} onClick={() => void act("path", () => core.openPath(p))}>
                        <Icon name="file-text" size={14} />{p}
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </div>
            <div class="advanced-section">
              <h3 class="subsection-title">诊断与维护</h3>
              <p class="small muted">恢复 Codex 与 Claude Code 的原始配置，并删除本机凭据。服务器上的密钥不受影响。</p>
              <div class="button-row">
                <button type="button" class="btn-ghost" onClick={() => go("/maintenance")}><Icon name="stethoscope" size={16} />诊断与维护</button>
                <button type="button" class="btn-ghost" onClick={() => go(RESTORE_BY_TOOL_ROUTE)}>按工具恢复原始配置</button>
                <button type="button" class="btn-danger" disabled={busy} onClick={() => setConfirm("recovery")}>恢复配置并清理受管安装</button>
              </div>
              {recovered && (
                <>
                  {recovered.incomplete
                    ? <Notice tone="warn">恢复与清理已结束，但有工具未能恢复，仍在使用中转接入，请查看下面的说明。</Notice>
                    : recovered.keysLeft
                      ? <Notice tone="warn">恢复与清理已结束，但有保留的副本仍含本应用写入的密钥，请查看下面的说明。</Notice>
                      : <Notice tone="ok">本次恢复与清理已完成。</Notice>}
                  <ul class="recovery-lines">{recovered.lines.map((l, i) => <li key={i}>{l}</li>)}</ul>
                  {recovered.confirmations.length > 0 && (
                    <div class="button-row">
                      <button type="button" class="btn-danger" disabled={busy}
                        onClick={() => void recover(recovered.confirmations)}>副本核对无误，用它们恢复</button>
                    </div>
                  )}
                </>
              )}
            </div>
          </div>
        )}
      </section>
      <Confirm open={confirm !== null} danger busy={running === "logout" || running === "recovery"}
        title={confirm === "logout" ? "退出当前账户？" : "恢复配置并清理受管安装？"}
        confirmLabel={confirm === "logout" ? "退出登录" : "确认恢复并清理"}
        onClose={() => { setConfirm(null); setError(null); }} onConfirm={() => void confirmAction()}>
        <ErrorBanner error={error} />
        {confirm === "logout" ? (
          <p>将结束本应用的账户登录会话。已经写入工具的配置和密钥会保留；如需撤销接入，请先在编程工具中恢复原始配置。</p>
        ) : (
          <>
            <p>此操作会影响所有由 {brand} 管理的工具，请先关闭正在使用这些配置的工具。</p>
            <ul class="recovery-lines">
              <li>恢复 Codex 原始配置与认证文件，撤销 Claude Code 的受管环境配置。</li>
              <li>清理本应用添加的路径项及可确认归属的安装程序；保留已被修改的程序文件。</li>
              <li>清除本应用保存的默认密钥、工具凭据绑定和账户登录会话。</li>
            </ul>
            <Notice tone="warn">此操作不会吊销服务端密钥。如需让其他客户端也停止使用密钥，请在密钥页面中单独禁用或删除。</Notice>
          </>
        )}
      </Confirm>
    </div>
  );
}

