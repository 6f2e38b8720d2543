// A distribution link from the project "Hub" to the project "Game", for the
// tests of the screens that list links.
import type { DistributionLinkInfo } from '../admin/DistributionTab'

export function distribution_link(extra: Partial<DistributionLinkInfo> = {}): DistributionLinkInfo {
  return {
    id: 11,
    source_repo_id: 1,
    source_repo_name: 'Hub',
    target_repo_id: 2,
    target_repo_name: 'Game',
    path_patterns: ['Plugins/'],
    is_active: true,
    created_by: 'ada',
    created_at: '',
    updated_at: '',
    ...extra,
  }
}
