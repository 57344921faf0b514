// The browser sign-in entry select of the built-in site.
import type { Snapshot } from "../commands";
import { trimSlashes } from "../app/format";
import { siteLines, type Rec } from "../app/routes";
import { Field } from "../app/ui";

const ENTRIES: [string, string][] = [
  ["main", "主入口"], ["cdn", "Google Cloud CDN"], ["cf", "Cloudflare"], ["us", "美国直连"], ["hk", "香港线路"], ["quassimonde", "备用域名"],
];

function hostOf(url: string | undefined): string {
  try {
    return url ? new URL(url).host : "";
  } catch {
    return "";
  }
}

export function showsSignInEntry(snap: Snapshot | null): boolean {
  const site = (snap?.site ?? {}) as Rec;
  const issuer = trimSlashes(snap?.settings?.issuer as string | undefined);
  return site.site_id === "kovrani" && issuer !== "" && issuer === trimSlashes(site.issuer);
}

export function SignInEntrySelect({ snap, value, onChange, disabled }: {
  snap: Snapshot | null; value: string; onChange: (route: string) => void; disabled?: boolean;
}) {
  if (!showsSignInEntry(snap)) return null;
  const lines = siteLines(snap);
  return (
    <Field label="浏览器登录入口" hint="登录、令牌交换和账户请求使用所选入口。切换入口会重新开始授权；登录后需要在设置中重新授权以更换线路。">
      <select class="input" value={value} disabled={disabled} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
        {ENTRIES.map(([id, label]) => {
          const host = hostOf(id === "main" ? (snap?.site as Rec).issuer : lines.find((l) => l.id === id)?.base_url);
          return <option key={id} value={id}>{host ? `${label} · ${host}` : label}</option>;
        })}
      </select>
    </Field>
  );
}
