// The official balance-API hosts the back end can query, in the order of its
// build-setting table. A build for a real deployment passes its configured
// hosts to the page build (KOVRA_BALANCE_HOSTS); without them the page uses
// the build settings' defaults, which a unit test keeps equal to the
// back end's table.
declare const __KOVRA_BALANCE_HOSTS__: string[] | undefined;

export const DEFAULT_BALANCE_HOSTS: readonly string[] = [
  "openrouter.example.invalid",
  "novita.example.invalid",
  "stepfun.example.invalid",
  "stepfun-second.example.invalid",
  "deepseek.example.invalid",
  "siliconflow-cn.example.invalid",
  "siliconflow-en.example.invalid",
];

export const BALANCE_HOSTS: readonly string[] =
  typeof __KOVRA_BALANCE_HOSTS__ !== "undefined" && Array.isArray(__KOVRA_BALANCE_HOSTS__) && __KOVRA_BALANCE_HOSTS__.length > 0
    ? __KOVRA_BALANCE_HOSTS__
    : DEFAULT_BALANCE_HOSTS;
