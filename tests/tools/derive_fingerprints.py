#!/usr/bin/env python3
"""Derives the connection fingerprints of the fixture files on its own.

The fingerprints are stored in users' manifests and settings, so every build
must compute the same text. This script computes them without the C++ code:
Python's tomllib and json read the files, hashlib digests them, and the
canonical JSON is written here from its rules. Its output is the golden file
that the C++ tests compare with.

    derive_fingerprints.py FIXTURES            print "<name> <fingerprint>" lines
    derive_fingerprints.py FIXTURES --check F  fail unless F holds exactly those lines

FIXTURES is tests/fixtures; the inputs are codex/fingerprints/connected.toml,
codex/fingerprints/user_key_auth.json, claude/fingerprints/settings.json and
claude/fingerprints/config.json.
"""

import datetime
import hashlib
import json
import math
import pathlib
import re
import sys
import tomllib


# ---- Canonical JSON ---------------------------------------------------------

def _string(s):
    out = ['"']
    for ch in s:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch in '\b\t\n\f\r':
            out.append({'\b': '\\b', '\t': '\\t', '\n': '\\n', '\f': '\\f', '\r': '\\r'}[ch])
        elif code < 0x20:
            out.append('\\u%04x' % code)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def _float(x):
    """Shortest digits that read back to x; ".0" on integral values; an
    exponent below 1e-5 and from 1e16 up."""
    sign = '-' if math.copysign(1.0, x) < 0 else ''
    r = repr(abs(x))
    m = re.fullmatch(r'(\d+)(?:\.(\d+))?(?:e([+-]\d+))?', r)
    whole, frac, exp = m.group(1), m.group(2) or '', int(m.group(3) or 0)
    digits = (whole + frac).lstrip('0')
    k = exp - len(frac)  # value = int(whole + frac) * 10**k
    if not digits:
        return sign + '0.0'
    stripped = digits.rstrip('0')
    k += len(digits) - len(stripped)
    digits = stripped
    kk = len(digits) + k  # position of the decimal point
    if 0 <= k and kk <= 16:
        return sign + digits + '0' * k + '.0'
    if 0 < kk <= 16:
        return sign + digits[:kk] + '.' + digits[kk:]
    if -5 < kk <= 0:
        return sign + '0.' + '0' * (-kk) + digits
    mantissa = digits if len(digits) == 1 else digits[0] + '.' + digits[1:]
    return sign + mantissa + 'e' + str(kk - 1)


def compact(value, sort):
    """Compact JSON; `sort` orders every object's members by their UTF-8 bytes."""
    if value is None:
        return 'null'
    if value is True:
        return 'true'
    if value is False:
        return 'false'
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return _float(value)
    if isinstance(value, str):
        return _string(value)
    if isinstance(value, list):
        return '[' + ','.join(compact(v, sort) for v in value) + ']'
    if isinstance(value, dict):
        items = list(value.items())
        if sort:
            items.sort(key=lambda kv: kv[0].encode('utf-8'))
        return '{' + ','.join(_string(k) + ':' + compact(v, sort) for k, v in items) + '}'
    raise TypeError(type(value))


def canonical(value):
    return compact(value, sort=True)


def sha(text):
    return hashlib.sha256(text.encode('utf-8')).hexdigest()


# ---- TOML values as JSON ------------------------------------------------------

def toml_json(value):
    """Tables become objects with sorted keys (the reader's tables are sorted
    maps); floats that are not finite become null."""
    if isinstance(value, dict):
        return {k: toml_json(value[k]) for k in sorted(value, key=lambda s: s.encode('utf-8'))}
    if isinstance(value, list):
        return [toml_json(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        raise ValueError('date-times are not in these fixtures')
    return value


# ---- Codex ------------------------------------------------------------------------

AUTH_ROUTE_KEYS = ['preferred_auth_method', 'forced_login_method',
                   'forced_chatgpt_workspace_id', 'cli_auth_credentials_store']
PROVIDER_KEYS = ['base_url', 'wire_api', 'env_key', 'experimental_bearer_token',
                 'requires_openai_auth', 'http_headers', 'env_http_headers', 'query_params']
LEGACY_ROOT_KEYS = ['model', 'model_provider', 'model_reasoning_effort', 'service_tier',
                    'preferred_auth_method', 'forced_login_method',
                    'forced_chatgpt_workspace_id', 'cli_auth_credentials_store',
                    'approval_policy', 'sandbox_mode', 'profile']


def codex_config_hash(text):
    root = tomllib.loads(text)
    profile = None
    if 'profile' in root:
        name = root['profile']
        profiles = root.get('profiles')
        if not isinstance(name, str) or not isinstance(profiles, dict):
            return None
        profile = profiles.get(name)
        if not isinstance(profile, dict):
            return None

    def layered(key):
        if profile is not None and key in profile:
            return True, profile[key]
        if key in root:
            return True, root[key]
        return False, None

    found, provider = layered('model_provider')
    if not found:
        provider = 'openai'
    elif not isinstance(provider, str):
        return None
    subset = {'model_provider': provider}
    for key in AUTH_ROUTE_KEYS:
        found, v = layered(key)
        if found:
            subset[key] = toml_json(v)
    providers = root.get('model_providers')
    if isinstance(providers, dict) and provider in providers:
        entry = providers[provider]
        if not isinstance(entry, dict):
            return None
        subset['active_provider'] = {k: toml_json(entry[k]) for k in PROVIDER_KEYS if k in entry}
    return 'codex-config-v2:' + sha(canonical(subset))


def codex_auth_hash(text):
    if text is None:
        return 'codex-auth-v2:' + sha('provider-scoped-auth')
    root = json.loads(text)
    if not isinstance(root, dict):
        return None
    key = root.get('OPENAI_API_KEY')
    if not isinstance(key, str) or not key.strip():
        return 'codex-auth-v2:' + sha('provider-scoped-auth')
    mode = root.get('auth_mode')
    subset = {'key': key, 'mode': 'apikey' if mode is None else mode,
              'tokens': root.get('tokens')}
    return 'codex-auth-v2:' + sha(canonical(subset))


def codex_connection(config_hash, auth_hash):
    return 'codex-connection-v2:' + sha(compact([config_hash, auth_hash], sort=False))


def codex_legacy_config_hash(text):
    root = tomllib.loads(text)
    subset = {}
    for key in LEGACY_ROOT_KEYS:
        if key in root:
            subset[key] = toml_json(root[key])
    active = None
    name = root.get('profile')
    profiles = root.get('profiles')
    if isinstance(name, str) and isinstance(profiles, dict) and name in profiles:
        subset['active_profile'] = toml_json(profiles[name])
        if isinstance(profiles[name], dict):
            active = profiles[name]
    if active is not None and 'model_provider' in active:
        provider = active['model_provider']
    else:
        provider = root.get('model_provider', 'openai')
    if not isinstance(provider, str):
        provider = 'openai'
    providers = root.get('model_providers')
    if isinstance(providers, dict) and provider in providers:
        subset['active_provider'] = toml_json(providers[provider])
    return sha(compact(subset, sort=False))


def codex_legacy_auth_hash(text):
    root = json.loads(text)
    key = root.get('OPENAI_API_KEY')
    if not isinstance(key, str) or not key.strip():
        return sha('provider-scoped-auth')
    mode = root.get('auth_mode')
    subset = {'key': key, 'mode': 'apikey' if mode is None else mode,
              'tokens': root.get('tokens')}
    return sha(compact(subset, sort=False))


# ---- Claude Code ---------------------------------------------------------------

OVERRIDE_MEMBERS = ['apiKeyHelper', 'forceLoginMethod', 'awsAuthRefresh', 'awsCredentialExport']
WATCHED_ENV = ['ANTHROPIC_BASE_URL', 'ANTHROPIC_AUTH_TOKEN', 'ANTHROPIC_API_KEY',
               'CLAUDE_CODE_USE_BEDROCK', 'CLAUDE_CODE_USE_VERTEX', 'CLAUDE_CODE_USE_FOUNDRY',
               'ANTHROPIC_FOUNDRY_RESOURCE', 'ANTHROPIC_VERTEX_PROJECT_ID', 'CLOUD_ML_REGION',
               'AWS_REGION', 'AWS_PROFILE', 'AWS_BEARER_TOKEN_BEDROCK']


def claude_settings_hash(text):
    root = json.loads(text)
    if not isinstance(root, dict):
        return None
    subset = {k: root[k] for k in OVERRIDE_MEMBERS if root.get(k) is not None}
    env = root.get('env')
    if env is None:
        env = {}
    if not isinstance(env, dict):
        return None
    subset['env'] = {k: env[k] for k in WATCHED_ENV if env.get(k) is not None}
    return 'claude-settings-v1:' + sha(canonical(subset))


def claude_config_hash(text):
    root = {} if text is None else json.loads(text)
    if not isinstance(root, dict):
        return None
    login = root.get('primaryApiKey')
    if login == 'any':
        login = None
    return 'claude-config-v1:' + sha(canonical(login))


def claude_connection(settings_hash, config_hash):
    return 'claude-connection-v1:' + sha(compact([settings_hash, config_hash], sort=False))


# ---- The fixtures ------------------------------------------------------------------

def derive(fixtures):
    def read(rel):
        return (fixtures / rel).read_bytes().decode('utf-8')

    config = read('codex/fingerprints/connected.toml')
    auth = read('codex/fingerprints/user_key_auth.json')
    settings = read('claude/fingerprints/settings.json')
    claude_config = read('claude/fingerprints/config.json')

    c, a, none = codex_config_hash(config), codex_auth_hash(auth), codex_auth_hash(None)
    lc, la = codex_legacy_config_hash(config), codex_legacy_auth_hash(auth)
    s, k = claude_settings_hash(settings), claude_config_hash(claude_config)
    k_none = claude_config_hash(None)
    return [
        ('codex_config', c),
        ('codex_auth', a),
        ('codex_auth_absent', none),
        ('codex_connection', codex_connection(c, a)),
        ('codex_connection_auth_absent', codex_connection(c, none)),
        ('codex_legacy_config', lc),
        ('codex_legacy_auth', la),
        ('codex_legacy_connection', 'codex-connection-v1:' + sha(compact([lc, la], sort=False))),
        ('claude_settings', s),
        ('claude_config', k),
        ('claude_config_absent', k_none),
        ('claude_connection', claude_connection(s, k)),
        ('claude_connection_config_absent', claude_connection(s, k_none)),
    ]


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != '--check'):
        print(__doc__, file=sys.stderr)
        return 2
    lines = [f'{name} {value}' for name, value in derive(pathlib.Path(argv[1]))]
    if len(argv) == 2:
        print('\n'.join(lines))
        return 0
    expected = pathlib.Path(argv[3]).read_text(encoding='utf-8').splitlines()
    expected = [line for line in expected if line and not line.startswith('#')]
    if expected != lines:
        print('derived fingerprints differ from ' + argv[3], file=sys.stderr)
        for line in lines:
            print('  ' + line, file=sys.stderr)
        return 1
    print(f'{len(lines)} passed, 0 failed')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
