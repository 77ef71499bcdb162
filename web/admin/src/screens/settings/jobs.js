// The scheduler tab's figures for one job as GET /admin/scheduler/jobs
// lists it.

function count(v) {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0
}

// Runs that ended well: the runs started, less those that failed and the
// one still under way.
export function successCount(job) {
  const done = count(job?.run_count) - (job?.running === true ? 1 : 0)
  return Math.max(0, done - count(job?.error_count))
}

// The status to show: "running" while a run is under way, else the last
// run's outcome ("idle" before the first).
export function jobState(job) {
  if (job?.running === true) return 'running'
  return typeof job?.last_status === 'string' && job.last_status !== '' ? job.last_status : 'idle'
}
