// The group-priority editor of the key editor: a single platform group from
// the relay's catalogue, or the ordered group list the platform's options
// allow editing. A key's current groups are kept until the user picks
// something else; nothing here writes the key.
import { useState } from "preact/hooks";
import type { Rec } from "../app/routes";
import { Field, Notice } from "../app/ui";
import { parseGroups, writeGroups } from "./rules";

// Whether a group list may retry across groups under the platform's policy.
export function retryEligible(groups: string[], policy: Rec | null | undefined): boolean {
  if (!policy) return false;
  if (groups.length > 1) return policy.retry_with_multiple_groups === true;
  return groups.length === 1 && groups[0] === policy.auto_group && policy.retry_with_auto_group === true;
}

// The group text for a new list, and the retry flag it keeps: a list the
// policy does not let retry across groups switches retry off. Throws the
// rule's error record for a blank or repeated group.
export function groupChange(list: string[], retry: boolean, options: Rec | null): { group: string; cross_group_retry: boolean } {
  const group = writeGroups(list);
  return { group, cross_group_retry: retry && (!options || retryEligible(list, options.policy)) };
}

// The catalogue select's first option when the key's current groups are not
// one listed group: its value is the raw text, so choosing it keeps them.
export function keepOption(text: string, isNew: boolean, listed: (g: string) => boolean): string | null {
  const parsed = parseGroups(text);
  if (!parsed.ok) return "保留现有分组策略";
  const groups = parsed.groups;
  if (groups.length === 1 && listed(groups[0])) return null;
  if (groups.length > 1) return `保留当前多分组：${groups.join(" → ")}`;
  if (groups.length === 1) return `${groups[0]} · 当前分组（目录未列出）`;
  return isNew ? "请选择分组…" : "保留当前平台默认分组";
}

const optionLabel = (o: Rec) => (o.description ? `${o.id} · ${o.description}` : String(o.id));

export function GroupPriority({ value, retry, options, isNew, platformDefault, disabled, onChange, onError }: {
  value: string; retry: boolean; options: Rec | null; isNew: boolean; platformDefault: boolean; disabled: boolean;
  onChange: (change: { group: string; cross_group_retry: boolean }) => void; onError: (message: string) => void;
}) {
  const [search, setSearch] = useState("");
  const [dragged, setDragged] = useState<number | null>(null);
  const [announced, setAnnounced] = useState("");
  const setList = (list: string[]) => {
    try {
      onChange(groupChange(list, retry, options));
    } catch (e) {
      onError(String((e as Rec)?.message ?? e));
    }
  };

  if (platformDefault) {
    return <div class="box"><strong>平台默认分组</strong><p class="muted small">由平台按账户默认策略处理。创建后可在官网调整分组。</p></div>;
  }
  const groups = parseGroups(value);
  const optionGroups: Rec[] = options?.groups ?? [];
  const listed = (g: string) => optionGroups.some((o) => o.id === g);
  const fallback = options?.source === "model_catalog_fallback";

  if (fallback && options?.available && options?.capabilities?.groups_read) {
    const keep = keepOption(value, isNew, listed);
    const current = keep === null ? (groups.ok ? groups.groups[0] : "") : value;
    const several = !isNew && groups.ok && groups.groups.length > 1;
    return (
      <div class="group-select">
        {several && <p class="muted small">当前使用多个分组。选择下方任一分组将替换为单分组，并关闭跨分组重试；不选择则保留原策略。</p>}
        {!groups.ok && <Notice tone="warn">现有分组策略无法解析，未作修改。选择平台分组会替换整套旧策略。</Notice>}
        <Field label="选择分组" hint={`已加载平台分组，${isNew ? "创建" : "保存"}时由平台校验可用权限。${!isNew && retry ? "当前跨分组重试已保留；切换分组后会关闭。" : ""}`}>
          <select class="input" value={current} disabled={disabled} onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            if (keep !== null && v === value) return;
            if (v === "" && isNew) return setList([]);
            if (listed(v)) setList([v]);
          }}>
            {keep !== null && <option value={value}>{keep}</option>}
            {keep === null && isNew && <option value="">请选择分组…</option>}
            {optionGroups.map((o) => <option key={o.id} value={o.id}>{optionLabel(o)}</option>)}
          </select>
        </Field>
      </div>
    );
  }

  const list = groups.ok ? groups.groups : [];
  const editable = !disabled && !!options?.available && !!options?.capabilities?.groups_read &&
    !!options?.capabilities?.groups_write && groups.ok;
  const allowEmpty = !!options?.policy?.allow_empty_group;
  const moveTo = (from: number, to: number) => {
    if (from === to) return;
    const next = [...list];
    const [g] = next.splice(from, 1);
    next.splice(to, 0, g);
    setList(next);
    setAnnounced(`${g} 已移动到优先级 ${to + 1}`);
  };
  const addable = optionGroups.filter((o) => !list.includes(o.id) &&
    `${o.id}${o.description ?? ""}`.toLowerCase().includes(search.toLowerCase()));
  return (
    <div class="group-list">
      {fallback && <p class="muted small">当前分组保持不变；平台未提供高级策略编辑信息。</p>}
      {!groups.ok && <Notice tone="warn">{groups.reason}</Notice>}
      {!options?.available && (
        <Notice tone="warn">{options ? "已保留当前分组。" : "分组信息暂不可用。"}如需修改，请前往官网密钥管理。</Notice>
      )}
      <ol aria-label="分组优先级">
        {list.map((g, i) => {
          const o = optionGroups.find((x) => x.id === g);
          return (
            <li key={g} class={`group-entry${dragged === i ? " dragging" : ""}`} draggable={editable}
              onDragStart={(e) => { setDragged(i); e.dataTransfer?.setData("text/plain", g); }}
              onDragEnd={() => setDragged(null)}
              onDragOver={(e) => { if (editable && dragged !== null) e.preventDefault(); }}
              onDrop={(e) => { e.preventDefault(); if (editable && dragged !== null) moveTo(dragged, i); setDragged(null); }}>
              <span class="group-pos">{i + 1}</span>
              <span class="mono">{g}</span>
              <span class="muted small">
                {o?.description ?? ""}{o?.ratio != null ? ` 分组倍率 ${o.ratio}×` : ""}{!o ? "当前可用性尚未确认，保留原值" : ""}
              </span>
              <span class="group-buttons">
                <button type="button" class="icon-button" aria-label={`上移 ${g}`} disabled={!editable || i === 0} onClick={() => moveTo(i, i - 1)}>↑</button>
                <button type="button" class="icon-button" aria-label={`下移 ${g}`} disabled={!editable || i === list.length - 1} onClick={() => moveTo(i, i + 1)}>↓</button>
                <button type="button" class="icon-button" aria-label={`移除分组 ${g}`} disabled={!editable || (list.length === 1 && !allowEmpty)}
                  onClick={() => setList(list.filter((x) => x !== g))}>×</button>
              </span>
            </li>
          );
        })}
      </ol>
      <span class="sr-only" aria-live="polite">{announced}</span>
      {groups.ok && list.length === 0 && (
        <p class="muted small">未指定分组{allowEmpty ? "，平台允许使用账户默认路由策略。" : "；新建时需要平台确认可用策略。"}</p>
      )}
      {editable && (
        <div class="group-add">
          <input class="input" aria-label="搜索分组名称或说明" placeholder="搜索分组名称或说明" value={search}
            onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
          <select class="input" aria-label="添加分组" value="" onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            if (v) setList([...list, v]);
          }}>
            <option value="">添加分组…</option>
            {addable.map((o) => <option key={o.id} value={o.id}>{optionLabel(o)}</option>)}
          </select>
        </div>
      )}
    </div>
  );
}
