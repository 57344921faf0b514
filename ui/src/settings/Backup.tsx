// The encrypted resource backup card: export, preview and restore of a
// backup file, and the cloud copy over WebDAV or S3. Encryption, file rules
// and transfers are the back end's; these cards only drive its commands.
import { useEffect, useRef, useState } from "preact/hooks";
import { toErrorRecord, type ErrorRecord } from "../bridge";
import { backups, direct } from "../commands";
import { LIBRARY_CHANGED } from "../events";
import { formatTime } from "../app/format";
import { Icon } from "../app/icons";
import type { Rec } from "../app/routes";
import { Card, ErrorBanner, Field, Modal, Notice, refusalHeadline } from "../app/ui";
import { initialRemote, passphraseValid, previewAction, previewSummary, resourceKind, type RemoteForm } from "./rules";

const PASS_HINT = "至少 12 字节，建议使用较长的独立口令。";

// One request at a time per card, dropped once the card is gone.
function useRunner() {
  const inFlight = useRef(false);
  const alive = useRef(true);
  const [busy, setBusy] = useState(false);
  useEffect(() => () => { alive.current = false; }, []);
  const run = async (work: () => Promise<void>, fail: (e: ErrorRecord) => void) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    try {
      await work();
    } catch (e) {
      if (alive.current) fail(toErrorRecord(e));
    } finally {
      inFlight.current = false;
      if (alive.current) setBusy(false);
    }
  };
  return { busy, run, alive, inFlight };
}

type Mode = "export" | "restore" | null;

export function BackupCard({ reload }: { reload: () => Promise<void> }) {
  const { busy, run, alive, inFlight } = useRunner();
  const [mode, setMode] = useState<Mode>(null);
  const [path, setPath] = useState("");
  const [pass, setPass] = useState("");
  const [again, setAgain] = useState("");
  const [preview, setPreview] = useState<Rec | null>(null);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [status, setStatus] = useState("");

  const close = () => {
    setMode(null);
    setPath("");
    setPass("");
    setAgain("");
    setPreview(null);
    setError(null);
  };
  const choose = (next: "export" | "restore") => {
    if (inFlight.current) return;
    setError(null);
    setStatus("");
    void run(async () => {
      const chosen = await backups.choose(next === "export");
      if (!alive.current || !chosen) return;
      setPath(chosen);
      setPass("");
      setAgain("");
      setPreview(null);
      setMode(next);
    }, setError);
  };
  const summary = preview ? previewSummary(preview.entries) : null;
  const canConfirm = !!mode && passphraseValid(pass) && !(mode === "export" && pass !== again)
    && !(mode === "restore" && summary !== null && summary.added === 0);
  const confirm = () => {
    if (inFlight.current || !mode || !passphraseValid(pass) || (mode === "export" && pass !== again)) return;
    setError(null);
    void run(async () => {
      try {
        if (mode === "export") {
          const r = await backups.export(path, pass) as Rec;
          if (!alive.current) return;
          close();
          setStatus(`已保存 ${r.resources} 项资源至 ${r.path}。SHA-256：${r.sha256}`);
        } else if (!preview) {
          const p = await backups.preview(path, pass) as Rec;
          if (alive.current) setPreview(p);
        } else {
          const r = await backups.restore(path, pass, String(preview.token)) as Rec;
          if (!alive.current) return;
          close();
          setStatus(`已恢复 ${r.added} 项资源，保留本机已有或不兼容资源 ${r.skipped} 项。服务商请到接入配置中按需启用；旧版资源仅保留备份兼容。`);
          window.dispatchEvent(new Event(LIBRARY_CHANGED));
          await reload();
        }
      } catch (e) {
        if (mode === "restore" && alive.current) setPreview(null);
        throw e;
      }
    }, setError);
  };
  const confirmLabel = busy ? "正在处理…" : mode === "export" ? "加密并保存" : !preview ? "解密并预览" : `确认恢复 ${summary!.added} 项`;

  return (
    <Card title="资源备份与恢复" className="settings-card">
      <p class="muted">将服务商及密钥保存为加密文件；保留旧版资源数据的备份兼容，不自动启用。</p>
      <div class="button-row">
        <button type="button" class="btn-ghost" disabled={busy} onClick={() => choose("export")}>
          <Icon name="lock-key" size={16} />导出加密备份
        </button>
        <button type="button" class="btn-ghost" disabled={busy} onClick={() => choose("restore")}>
          <Icon name="arrow-counter-clockwise" size={16} />预览并恢复备份
        </button>
      </div>
      {!mode && <ErrorBanner error={error} />}
      {status && <Notice tone="ok">{status}</Notice>}
      <p class="small muted">备份不包含平台登录、会话历史或客户端原配置。口令不保存，遗失后无法解密；请与备份文件分开保管。</p>
      <Modal open={mode !== null} title={mode === "export" ? "导出加密资源备份" : "恢复资源备份"} busy={busy} onClose={close}
        variant={preview ? "wide" : undefined}
        footer={<>
          <button type="button" class="btn-ghost" disabled={busy} onClick={close}>取消</button>
          <button type="button" class="btn-primary" disabled={busy || !canConfirm} onClick={confirm}>{confirmLabel}</button>
        </>}>
        <ErrorBanner error={error} headline={refusalHeadline(error)} />
        <div class="settings-path">
          <span class="form-label">{mode === "export" ? "保存位置" : "备份文件"}</span>
          <code class="mono">{path}</code>
        </div>
        <Field label={mode === "export" ? "设置备份口令" : "备份口令"} hint={PASS_HINT}>
          <input class="input" type="password" autoComplete="new-password" spellcheck={false} value={pass}
            readOnly={!!preview} onInput={(e) => setPass((e.target as HTMLInputElement).value)} />
        </Field>
        {mode === "export" && (
          <>
            <Field label="再次输入口令" error={again && pass !== again ? "两次输入的口令不一致。" : null}>
              <input class="input" type="password" autoComplete="new-password" spellcheck={false} value={again}
                onInput={(e) => setAgain((e.target as HTMLInputElement).value)} />
            </Field>
            <Notice tone="warn">包含密钥和资源正文，使用 PBKDF2-SHA256 与 AES-256-GCM 加密。文件及口令请妥善保管。技能仅包含当前安装库；不包含卸载备份、客户端启用记录或 GitHub 更新来源。</Notice>
          </>
        )}
        {mode === "restore" && !preview && <Notice>先解密预览资源和冲突，再确认合并。现有同标识资源保留，客户端配置需要恢复后自行启用。</Notice>}
        {preview && summary && (
          <div class="backup-preview">
            <div class="section-head">
              <span>备份时间：{formatTime(preview.created_at)} · 新增 {summary.added} 项 · 跳过 {summary.skipped} 项</span>
              <button type="button" class="btn-link" disabled={busy} onClick={() => { setPreview(null); setPass(""); }}>重新输入口令</button>
            </div>
            {(Array.isArray(preview.warnings) ? preview.warnings : []).map((w: unknown, i: number) => (
              <Notice tone="warn" key={i}>{String(w)}</Notice>
            ))}
            <div class="table-wrap">
              <table class="key-table backup-table">
                <thead><tr><th scope="col">资源</th><th scope="col">名称</th><th scope="col">处理</th></tr></thead>
                <tbody>
                  {summary.rows.map((e, i) => (
                    <tr key={i}>
                      <td>{resourceKind(e.kind)}</td>
                      <td>{String(e.name)}</td>
                      <td>{e.action === "add" ? <span class="pill pill-ok">{previewAction(e.action)}</span> : <span class="pill pill-muted">{previewAction(e.action)}</span>}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
            {summary.more && <p class="small muted">{summary.more}</p>}
          </div>
        )}
      </Modal>
    </Card>
  );
}

type Direction = "upload" | "download" | null;

export function CloudCard() {
  const { busy, run, alive, inFlight } = useRunner();
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState<RemoteForm>(initialRemote);
  const [pass, setPass] = useState("");
  const [version, setVersion] = useState<Rec | null>(null);
  const [direction, setDirection] = useState<Direction>(null);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const [status, setStatus] = useState("");

  const reset = () => {
    setForm(initialRemote());
    setPass("");
    setVersion(null);
    setDirection(null);
    setError(null);
  };
  const close = () => {
    reset();
    setOpen(false);
  };
  // Any change of the form asks for a new inspection of exactly what is sent.
  const edit = (field: keyof RemoteForm, value: string) => {
    setForm((f) => ({ ...f, [field]: value }));
    setVersion(null);
    setDirection(null);
  };
  const inspect = () => {
    if (inFlight.current) return;
    setError(null);
    setDirection(null);
    const sent = { ...form };
    void run(async () => {
      const v = await direct.inspectResourceRemote(sent as unknown as Rec) as Rec;
      if (alive.current) setVersion(v);
    }, setError);
  };
  const transfer = () => {
    if (inFlight.current || !version || !direction || !passphraseValid(pass)) return;
    setError(null);
    const sent = { ...form };
    void run(async () => {
      try {
        let r: Rec;
        if (direction === "upload") {
          r = await direct.uploadResourceRemote(sent as unknown as Rec, version, pass) as Rec;
        } else {
          const path = await backups.choose(true);
          if (!path || !alive.current) return;
          r = await direct.downloadResourceRemote(sent as unknown as Rec, version, path, pass) as Rec;
        }
        if (!alive.current) return;
        const done = direction === "upload" ? "已上传并重新下载核对哈希" : "已下载并验证解密。请使用“预览并恢复备份”检查内容后恢复";
        close();
        setStatus(`${done}。${r.bytes} 字节 · SHA-256：${r.sha256}`);
      } catch (e) {
        if (alive.current) {
          setVersion(null);
          setDirection(null);
        }
        throw e;
      }
    }, setError);
  };
  const locked = busy || direction !== null;
  const text = (field: keyof RemoteForm, label: string, secret = false, placeholder?: string) => (
    <Field label={label}>
      <input class="input" type={secret ? "password" : "text"} autoComplete="off" spellcheck={false} autoCapitalize="off"
        value={form[field]} disabled={locked} placeholder={placeholder}
        onInput={(e) => edit(field, (e.target as HTMLInputElement).value)} />
    </Field>
  );
  const exists = version?.exists === true;
  return (
    <Card title="云端备份" className="settings-card">
      <p class="muted">使用 WebDAV 或 S3 手动交换加密资源备份。上传前检查远端版本，下载后预览并恢复到本机。</p>
      <div class="button-row">
        <button type="button" class="btn-ghost" onClick={() => { setStatus(""); setOpen(true); }}>
          <Icon name="hard-drives" size={16} />连接云端备份
        </button>
      </div>
      {status && <Notice tone="ok">{status}</Notice>}
      <Modal open={open} title="WebDAV / S3 加密备份" busy={busy} onClose={close} variant="wide"
        footer={<>
          <button type="button" class="btn-ghost" disabled={busy} onClick={close}>关闭</button>
          {direction === null
            ? <button type="button" class="btn-primary" disabled={busy} onClick={inspect}>{busy ? "正在检查…" : "检查远端版本"}</button>
            : <>
              <button type="button" class="btn-ghost" disabled={busy} onClick={() => { setDirection(null); setPass(""); }}>返回检查</button>
              <button type="button" class="btn-primary" disabled={busy || !passphraseValid(pass)} onClick={transfer}>
                {busy ? "正在传输…" : direction === "upload" ? "确认加密并上传" : "选择位置并下载"}
              </button>
            </>}
        </>}>
        <ErrorBanner error={error} />
        <fieldset class="seg-field" disabled={locked}>
          <legend class="form-label">存储类型</legend>
          <div class="seg" role="group" aria-label="存储类型">
            {([["webdav", "WebDAV"], ["s3", "S3 兼容存储"]] as const).map(([kind, label]) => (
              <button type="button" key={kind} class={`seg-item${form.kind === kind ? " is-active" : ""}`} aria-pressed={form.kind === kind}
                onClick={() => edit("kind", kind)}>{label}</button>
            ))}
          </div>
        </fieldset>
        <div class="form-grid">
          {text("endpoint", form.kind === "s3" ? "自定义 Endpoint（AWS 官方留空）" : "WebDAV 根地址", false, "https://…")}
          {text("object_key", "远端对象路径")}
          {form.kind === "webdav" ? <>
            {text("username", "用户名")}
            {text("password", "存储密码", true)}
          </> : <>
            {text("bucket", "Bucket")}
            {text("region", "Region")}
            {text("access_key_id", "Access Key ID")}
            {text("secret_access_key", "Secret Access Key", true)}
            {text("session_token", "Session Token（可选）", true)}
          </>}
        </div>
        <p class="small muted">使用 HTTPS 保护存储凭据。本次凭据只保留在内存，关闭窗口后清空。这里操作的是 Kovra 加密备份格式。</p>
        {version && (
          <div class="box remote-version">
            <p>{exists ? "远端已有备份。上传将以本机当前资源库替换这个备份文件；本机资源不会被远端自动覆盖。" : "该路径没有备份，可上传本机资源。"}</p>
            {typeof version.sha256 === "string" && version.sha256 && <p class="small muted">远端 SHA-256：<code class="mono">{version.sha256}</code></p>}
            {direction === null && (
              <div class="button-row">
                <button type="button" class="btn-ghost" disabled={busy} onClick={() => { setPass(""); setDirection("upload"); }}>
                  {exists ? "准备替换远端备份" : "准备上传本机备份"}
                </button>
                <button type="button" class="btn-ghost" disabled={busy || !exists} onClick={() => { setPass(""); setDirection("download"); }}>准备下载远端备份</button>
              </div>
            )}
          </div>
        )}
        {direction && (
          <>
            <Field label={direction === "upload" ? "本次备份口令" : "远端备份口令"} hint={PASS_HINT}>
              <input class="input" type="password" autoComplete="new-password" spellcheck={false} value={pass}
                disabled={busy} onInput={(e) => setPass((e.target as HTMLInputElement).value)} />
            </Field>
            <Notice tone="warn">{direction === "upload"
              ? "上传包含服务商密钥和资源正文；先在本机加密，再以条件请求提交。遗失口令无法解密。远端无强 ETag 时请使用新的对象路径。"
              : "下载后先核对口令并保存加密文件。完成后请在资源备份中预览、确认合并。"}</Notice>
          </>
        )}
      </Modal>
    </Card>
  );
}

