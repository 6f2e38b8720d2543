// The lead's view of the selected project: this week's figures and one row
// per team member.
import { Activity, GitCommit, Lock, Users, Wrench } from 'lucide-react'
import { useCallback, type ReactNode } from 'react'
import { invoke_command } from '../shell/shell_api'
import { CELL, FigureCard, HEAD_CELL, FiguresFrame, TABLE_CLASS } from './tab_parts'
import { useLoad } from '../lib/use_load'
import { useTarget } from '../lib/use_target'

export function LeadDashboard({ projectId }: { projectId: number }) {
  const target = useTarget(projectId)
  const fetch = useCallback(() => invoke_command('admin_get_lead_dashboard', { repoId: projectId }), [projectId])
  const { data, loading, error, reload } = useLoad(fetch, { target })

  const cards: Array<[string, ReactNode, number]> = data
    ? [
        ['Members', <Users key="i" className="h-4 w-4" />, data.member_count],
        ['Work in Progress', <Wrench key="i" className="h-4 w-4" />, data.wip_count],
        ['Commits (Week)', <GitCommit key="i" className="h-4 w-4" />, data.commits_this_week],
        ['Active Users', <Activity key="i" className="h-4 w-4" />, data.active_users],
        ['Active Locks', <Lock key="i" className="h-4 w-4" />, data.active_locks],
      ]
    : []
  const right = `${CELL} text-right tabular-nums`
  return (
    <FiguresFrame loading={loading} error={error} onRefresh={() => void reload()}>
      {data && (
        <>
          <div className="flex flex-wrap gap-3">
            {cards.map(([label, icon, value]) => (
              <FigureCard key={label} icon={icon} label={label}>
                <span className="text-2xl font-semibold text-ink">{value}</span>
              </FigureCard>
            ))}
          </div>
          <table className={TABLE_CLASS}>
            <thead>
              <tr>
                <th className={HEAD_CELL}>User</th>
                <th className={`${HEAD_CELL} text-right`}>Commits</th>
                <th className={`${HEAD_CELL} text-right`}>Files Modified</th>
                <th className={`${HEAD_CELL} text-right`}>Active Locks</th>
              </tr>
            </thead>
            <tbody>
              {data.per_user.length === 0 ? (
                <tr>
                  <td colSpan={4} className={`${CELL} py-6 text-center text-ink-3`}>
                    No activity this week
                  </td>
                </tr>
              ) : (
                data.per_user.map((u) => (
                  <tr key={u.username}>
                    <td className={CELL}>{u.username}</td>
                    <td className={right}>{u.commits}</td>
                    <td className={right}>{u.files_modified}</td>
                    <td className={right}>{u.active_locks}</td>
                  </tr>
                ))
              )}
            </tbody>
          </table>
        </>
      )}
    </FiguresFrame>
  )
}
