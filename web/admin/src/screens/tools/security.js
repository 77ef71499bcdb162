// The AI audit of the system logs: the scan's body and how its report
// shows.

export const DEFAULT_MAX_LINES = 200
export const MAX_LINES = 500
export const RISK_LEVELS = ['safe', 'low', 'medium', 'high', 'critical']
export const SEVERITIES = ['info', 'low', 'medium', 'high', 'critical']
// The report languages the server's prompt knows; any other is Chinese.
export const REPORT_LANGS = ['zh', 'en', 'ja', 'ko', 'de', 'fr', 'es']

// A line limit from 1 to 500; anything else is the default 200, as the
// server reads it.
export function lineLimit(value) {
  const n = Number(String(value ?? '').trim())
  return Number.isInteger(n) && n >= 1 && n <= MAX_LINES ? n : DEFAULT_MAX_LINES
}

// The sources that can be picked: present and readable.
export function pickableSources(info) {
  return (Array.isArray(info?.sources) ? info.sources : []).filter((s) => s && s.exists && s.readable)
}

// The scan body, or null when there is nothing to read: no picked source
// that can be read and no pasted text.
export function scanBody(info, { sources = [], customLog = '', maxLines, lang = 'zh' } = {}) {
  const readable = new Set(pickableSources(info).map((s) => s.path))
  const picked = [...new Set(sources)].filter((p) => readable.has(p))
  const custom = String(customLog ?? '')
  if (picked.length === 0 && custom.trim() === '') return null
  return {
    sources: picked,
    custom_log: custom,
    max_lines: lineLimit(maxLines),
    lang: REPORT_LANGS.includes(lang) ? lang : 'zh',
  }
}

// The report as the screen shows it. The model writes it: every field is
// read defensively and shown as text.
export function readReport(report) {
  const r = report && typeof report === 'object' && !Array.isArray(report) ? report : {}
  const level = String(r.risk_level ?? '').trim().toLowerCase()
  const score = Number(r.score)
  return {
    riskLevel: RISK_LEVELS.includes(level) ? level : 'unknown',
    score: Number.isFinite(score) ? Math.max(0, Math.min(100, Math.round(score))) : null,
    intrusionSuspected: r.intrusion_suspected === true,
    summary: typeof r.summary === 'string' ? r.summary : '',
    findings: (Array.isArray(r.findings) ? r.findings : [])
      .filter((f) => f && typeof f === 'object')
      .map((f) => {
        const severity = String(f.severity ?? '').trim().toLowerCase()
        return {
          title: String(f.title ?? ''),
          severity: SEVERITIES.includes(severity) ? severity : 'info',
          category: String(f.category ?? ''),
          evidence: String(f.evidence ?? ''),
          recommendation: String(f.recommendation ?? ''),
        }
      }),
    commands: (Array.isArray(r.recommended_commands) ? r.recommended_commands : []).filter((c) => typeof c === 'string' && c.trim() !== ''),
  }
}
