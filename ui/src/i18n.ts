// Text resources. The page's language is always zh-CN; only the error texts
// (by error code) and the rate-limit texts are looked up by key. Values are
// inserted as they are; the page renders every text as text, never as HTML.

export const LANGUAGE = "zh-CN";

const texts: Record<string, string> = {
  "errors.DESKTOP_CONFIG_UNAVAILABLE": "平台配置暂不可用，请刷新配置，或先安装工具。",
  "errors.DESKTOP_CONFIG_INVALID": "平台配置格式无效，已保留现有配置。",
  "errors.DESKTOP_CONFIG_UNSUPPORTED": "当前应用不支持平台发布的配置，请更新应用或调整平台配置。",
  "errors.DESKTOP_CONFIG_CHANGED": "平台配置版本已改变或不一致，请刷新并重新预览。",
  "errors.OIDC_DISABLED": "此部署尚未开启 OIDC 登录，或未配置应用 client_id。",
  "errors.ISSUER_REJECTED": "登录服务器地址不符合要求。",
  "errors.CAPTIVE_PORTAL_SUSPECTED": "当前网络需要先在浏览器完成认证（可能是酒店/公司 Wi‑Fi）。",
  "errors.STATE_MISMATCH": "登录回调校验失败，请重试。",
  "errors.TOKEN_EXCHANGE_FAILED": "登录未完成。",
  "errors.ID_TOKEN_INVALID": "登录凭证校验失败。",
  "errors.SESSION_REVOKED": "登录已失效，请重新登录。",
  "errors.SESSION_EXPIRED": "登录已过期，请重新登录。",
  "errors.RATE_LIMITED": "服务器请求过于频繁，请稍后再试。",
  "errors.NETWORK_UNREACHABLE": "无法连接到服务器。",
  "errors.AUTH_FAILED": "认证失败。",
  "errors.SCOPE_RECONSENT_REQUIRED": "需要重新授权后才能签发密钥，或此部署暂未开放该功能。",
  "errors.GROUP_UNAVAILABLE": "当前账号没有可用的分组。",
  "errors.API_ERROR": "服务器返回了错误。",
  "errors.CODEX_NOT_INSTALLED": "未安装 Codex。",
  "errors.CODEX_VERSION_TOO_OLD": "Codex 版本过旧，请升级。",
  "errors.DOWNLOAD_FAILED": "下载失败。",
  "errors.NODE_INSTALL_REQUIRED": "需要安装 Node.js。完成安装程序后点击“重新检查”。",
  "errors.INSTALL_PERMISSION_REQUIRED": "需要管理员权限。请点击重试，并使用当前账号批准 Windows 权限请求。",
  "errors.CHECKSUM_MISMATCH": "下载文件校验失败，已丢弃。",
  "errors.CONFIG_AMBIGUOUS": "配置文件无法安全解析，未做修改。",
  "errors.CONFIG_RESTORE_FAILED": "恢复配置失败。",
  "errors.CREDENTIAL_MISSING_IN_CONFIG": "配置文件缺少密钥行。",
  "errors.CHATGPT_TOKEN_LEAK_RISK": "检测到 ChatGPT 登录可能被发送到第三方地址。",
  "errors.OFFICIAL_AUTH_FALLBACK_REFUSED": "拒绝写入会泄露 ChatGPT 登录的配置。",
  "errors.KEY_REVOKED_REMOTELY": "密钥已失效，可能已在网页端被吊销。",
  "errors.QUOTA_INSUFFICIENT": "余额不足。",
  "errors.API_KEY_INVALID": "密钥无效。",
  "errors.GROUP_OR_MODEL_UNAVAILABLE": "所选分组或模型不可用。",
  "errors.DISK_FULL": "磁盘空间不足。",
  "errors.VAULT_UNAVAILABLE": "系统钥匙串不可用。",
  "errors.PROVIDER_NOT_SET": "config.toml 里没有 model_provider。",
  "errors.CODEX_RUNNING": "请先退出 Codex。",
  "errors.OFFSET_PRECONDITION_FAILED": "会话索引与文件不一致，已跳过该文件。",
  "errors.IO": "文件读写错误。",
  "errors.INTERNAL": "内部错误。",
  "rateLimit.token": "登录状态刷新受到服务器限制。",
  "rateLimit.personalKey": "读取个人密钥时受到服务器限制。",
  "rateLimit.retry": "请在 {{seconds}} 秒后重试。",
};

// The text for `key` with "{{name}}" replaced by values; "" for an unknown key.
export function t(key: string, values: Record<string, string | number> = {}): string {
  const text = texts[key];
  if (text === undefined) return "";
  return text.replace(/\{\{(\w+)\}\}/g, (whole, name: string) =>
    name in values ? String(values[name]) : whole,
  );
}

export function errorText(code: string | undefined): string {
  return code ? t(`errors.${code}`) : "";
}

export function setLanguage(): void {
  document.documentElement.lang = LANGUAGE;
}
