// The active tab's file operations and transfers: check out, revert, marks for
// deletion, dismissals and changelists, the check-in (after the engine's
// compile gate) and the sync with its force-sync question, and the progress of
// uploads and downloads.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react'
import { command_error_text } from '../lib/errors'
import { count_text } from '../lib/format'
import { UNASKED, useQuestion } from '../lib/use_question'
import { confirm_dialog } from '../shell/shell_api'
import { useBackendEvent } from '../shell/useBackendEvent'
import type { useEngineTools } from './EngineTools'
import { checkin_gate, has_engine } from './engine'
import { consent_to, type Consent } from './consent'
import { is_mine_elsewhere } from './file_tree'
import type { NoticeMessage } from './Notice'
import { checkin_failure_text, checkin_success_text, checkout_notice_text, has_code, is_code_file, is_pending, sync_notice_text, sync_notice_type } from './pending'
import { RunCalledOff, type CalledOff, type CheckinRun, type RunEnd, type RunOfTab, type SyncEnd } from './checkin_runs'
import { base_name } from './pending_view'
import type { CheckoutShortfall, ConsentQuestion, DownloadProgress, FileEntry, ProjectInfo, ResultMessage, StampedPath, SyncResult, UploadProgress } from './types'
import { in_workspace, NO_REPOSITORY, upload_checkin, type TabCallArgs, type WorkspaceCore } from './workspace_core'
import { is_stale } from './workspace_channel'

export const CHECKIN_RUNNING = 'A check-in of this workspace is already running.'
const CHECKIN_TAB_CLOSED = 'Nothing was checked in: its tab was closed before the check-in could start.'
/** A check-in pressed on tab `name` that another tab was shown before it could start. */
export const checkin_left_text = (name: string) =>
  `Nothing was checked in from ${name}: another tab was shown before the check-in could start. Check in again from that tab.`
/** A check-in of tab `name` whose tab was closed while it waited for its compile (`compiled`), or before it could start. */
export const checkin_closed_text = (name: string, compiled = true) =>
  compiled
    ? `Nothing was checked in from ${name}: its tab was closed while the check-in waited for its compile. Check in again.`
    : `Nothing was checked in from ${name}: its tab was closed before the check-in could start. Check in again.`
/**
 * A check-in of tab `name` called off by a deletion of its workspace begun
 * while it waited for its compile, the deletion failed and its close then
 * cancelled: the tab stays, and nothing is checked in from a folder whose
 * deletion may have begun.
 */
export const checkin_deletion_failed_text = (name: string, compiled = true) =>
  `Nothing was checked in from ${name}: deleting its workspace was begun ${compiled ? 'while the check-in waited for its compile' : 'before the check-in could start'}, and failed. Check in again.`
/** A sync of tab `name` that sent nothing: its tab's close called it off. */
export const sync_called_off_text = (name: string, why: CalledOff) =>
  why === 'closed'
    ? `Nothing was synced in ${name}: closing its tab called the sync off before it began.`
    : `Nothing was synced in ${name}: deleting its workspace was begun before the sync began, and failed. Sync again.`
/**
 * A sync of tab `name` that sent nothing: its question about the files it
 * would overwrite came, or was up, when the workspace screen was left, and
 * only that screen could take the answer.
 */
export const sync_unasked_text = (name: string) =>
  `Nothing was synced in ${name}: the workspace screen was left before its question about files with local changes was answered. Sync again.`
const SYNC_RUNNING = 'A sync of this workspace is already running.'
const SYNC_WHILE_LOADING = 'The workspace is still loading its files: sync once they are listed.'

/** The check-in whose dialog the screen shows: the active tab's, else any that uploads. */
export function shown_checkin(runs: ReadonlyMap<string, CheckinRun>, active: string | null): { id: string; run: CheckinRun } | null {
  const own = active === null ? undefined : runs.get(active)
  if (active !== null && own?.uploading === true) return { id: active, run: own }
  for (const [id, run] of runs) if (run.uploading) return { id, run }
  return null
}

/**
 * The download progress the screen shows: that of the active tab's sync, or
 * that of a download of no open tab (a clone, whose tab comes with its end).
 * Another tab's sync goes on behind, its progress kept for its tab.
 */
export function shown_download(
  downloads: ReadonlyMap<string, DownloadProgress>,
  active: string | null,
  tabs: ReadonlyMap<string, unknown>,
): DownloadProgress | null {
  if (active !== null) {
    const own = downloads.get(active)
    if (own !== undefined) return own
  }
  for (const [workspace, progress] of downloads) if (!tabs.has(workspace)) return progress
  return null
}

/**
 * The question before a revert releases locks the user holds for another
 * workspace's check-out ("Force Unlock" asks it too, through the revert).
 */
function confirm_force_unlock(paths: readonly string[]): Promise<boolean> {
  const consequence = 'Any unsaved changes in the other workspace will be lost.'
  if (paths.length === 1) return confirm_dialog(`Force unlock "${base_name(paths[0] ?? '')}"?\n\nThis will release the lock. ${consequence}`)
  return confirm_dialog(`Force unlock ${count_text(paths.length)} files?\n\nThis will release their locks. ${consequence}`)
}

type ChangelistCommand = 'create_changelist' | 'rename_changelist' | 'delete_changelist' | 'move_files_to_changelist'

/** A sync the user called off at its confirmation: the caller skips what would follow. */
export class SyncDeclined extends Error {
  constructor() {
    super('Sync declined')
  }
}

/** A sync whose question nobody could answer (its screen went): the caller skips what would follow. */
class SyncUnasked extends Error {
  constructor() {
    super('Sync not asked')
  }
}

/**
 * The Force Sync question on screen: the tab it was asked for and its name,
 * its files (none: all), whether the files at risk are still being looked
 * for, and where the answer goes.
 */
export interface ForceSyncQuestion {
  id: string
  workspace: string
  paths: string[]
  checking: boolean
  /** The files with local work the sync would replace, as the look found them (none yet while checking). */
  atRisk: string[]
  answer: (yes: boolean) => void
}

/** The files a sync of tab `id` kept because they changed there, with what stood at each then. */
interface KeptOffer {
  id: string
  workspace: string
  paths: string[]
  stamps: StampedPath[]
}

export interface FileOperationsDeps {
  projectInfo: ProjectInfo | null
  engine: ReturnType<typeof useEngineTools>
  /** Says `message` on tab `tab`: the one the action that ends with it began on. */
  setNotice: (tab: string | null, message: NoticeMessage) => void
  detectProject: (id: string) => void
  refreshTab: (id: string) => Promise<void>
}

export function useFileOperations({ store, checkins, forTab }: WorkspaceCore, deps: FileOperationsDeps) {
  const { projectInfo, engine, setNotice, detectProject, refreshTab } = deps
  // The check-ins under way are kept outside the screen, by workspace: one
  // started before the screen was left is shown again when it comes back.
  const runs = useSyncExternalStore(checkins.subscribe, checkins.get)
  const shownCheckin = shown_checkin(runs, store.get().active)
  // Each download's progress under the workspace it names ('' for none): a
  // tab shows its own sync's, never another tab's.
  const [downloads, setDownloads] = useState<ReadonlyMap<string, DownloadProgress>>(() => new Map())
  const selectedPaths = useRef<string[]>([])
  // Its answer settles a promise, so a second press before the redraw changes nothing.
  const [forceSync, setForceSync] = useState<ForceSyncQuestion | null>(null)
  // Asked on this screen alone: once it has gone, a question of a sync settles unanswered.
  const ask = useQuestion()
  // A forced sync is being checked or asked about: another press meanwhile is ignored.
  const asking = useRef(false)
  // The tabs whose sync runs: a Force Sync or a file Sync meanwhile sends no second one.
  const syncing = useRef(new Set<string>())
  // The files a sync of each tab kept because they changed there, by tab;
  // the ref is what an answer takes, so a second press before the redraw
  // finds nothing.
  const [keptOffers, setKeptOffers] = useState<ReadonlyMap<string, KeptOffer>>(() => new Map())
  const keptRef = useRef<ReadonlyMap<string, KeptOffer>>(keptOffers)

  useBackendEvent<UploadProgress>('upload-progress', (p) => checkins.progress(p, performance.now()))

  // The end of a run is the tab's, in the screen shown when it comes (this
  // one, or the next after a visit elsewhere): a check-in's or a restore's
  // lands in its tab at once, a sync's once its tab is shown.
  const latest = useRef({ store, refreshTab, setNotice, engine, projectInfo, detectProject })
  latest.current = { store, refreshTab, setNotice, engine, projectInfo, detectProject }
  useEffect(() => {
    const showSync = ({ id, notice, kept, build }: SyncEnd) => {
      const { store: tabs, setNotice: say, engine: tools, projectInfo: info, detectProject: detect } = latest.current
      if (tabs.get().active !== id) return false
      say(id, notice)
      if (kept.paths.length > 0) {
        const offer = { id, workspace: tabs.label(id), paths: [...kept.paths], stamps: [...kept.stamps] }
        keptRef.current = new Map(keptRef.current).set(id, offer)
        setKeptOffers(keptRef.current)
      }
      if (build) void tools.runPostSyncBuild('codesync', id)
      else if (info === null) detect(id)
      return true
    }
    const show = (end: RunEnd) => {
      if (end.kind === 'sync') return showSync(end)
      const { store: tabs, refreshTab: refresh } = latest.current
      if (tabs.tab(end.id) === undefined) return false
      if (end.kind === 'restore') {
        tabs.update(end.id, { restoreResult: end.result })
        return true
      }
      const { id, result, committed } = end
      if (committed === undefined) {
        tabs.update(id, { checkinResult: result })
        return true
      }
      const gone = new Set(committed.deleted)
      const done = new Set(committed.checkedIn)
      tabs.update(id, (t) => {
        const left = new Set(t.deletedPaths)
        for (const p of gone) left.delete(p)
        return {
          files: t.files
            .filter((f) => !gone.has(f.path))
            .map((f) => (done.has(f.path) ? { ...f, is_locked: false, locked_by: null, status: 'tracked', sync_status: 'synced', modified: false } : f)),
          deletedPaths: left,
          checkinResult: result,
        }
      })
      void refresh(id)
      return true
    }
    const detach = checkins.attach(show)
    // Its tabs come after the screen, and a tab shown takes what was kept for it.
    const unsubscribe = store.subscribe(() => checkins.deliver())
    return () => {
      unsubscribe()
      detach()
    }
  }, [checkins, store])

  const dropDownload = (workspace: string) =>
    setDownloads((shown) => {
      if (!shown.has(workspace)) return shown
      const next = new Map(shown)
      next.delete(workspace)
      return next
    })

  // The tabs closed while their sync ran: the sync goes on, its progress
  // shown on no other tab (its tab, opened again, shows its end).
  const closed = useRef(new Set<string>())

  useBackendEvent<DownloadProgress>('download-progress', (p) => {
    const workspace = p.workspace_id ?? ''
    if (closed.current.has(workspace) && store.tab(workspace) === undefined) return
    if (p.phase === 'done') {
      dropDownload(workspace)
      const id = store.get().active
      if (id !== null) detectProject(id)
    } else setDownloads((shown) => new Map(shown).set(workspace, p))
  })

  // File operations of the active tab.
  const withActive = () => {
    const id = store.get().active
    if (id === null) throw new Error(NO_REPOSITORY)
    return id
  }

  const rewrite = (id: string, paths: readonly string[], fields: Partial<FileEntry>) => {
    const wanted = new Set(paths)
    store.update(id, (t) => ({ files: t.files.map((f) => (wanted.has(f.path) ? { ...f, ...fields } : f)) }))
  }

  const checkout = async (paths: string[]) => {
    const id = withActive()
    let reply: CheckoutShortfall | null
    try {
      reply = await forTab(id, 'checkout_files', { paths })
    } catch (failure) {
      // The rows may predate a check-out in another tab, or come without the
      // locks: the back end's refusal is what tells the user why nothing was taken.
      if (!is_stale(failure) && store.get().active === id) setNotice(id, { type: 'error', text: command_error_text(failure) })
      throw failure
    }
    // A file locked by another user, or held for another workspace, was not taken: its row stays, and the tab says which.
    const missed = new Set([...(reply?.locked_by_others ?? []), ...(reply?.held_elsewhere ?? [])])
    rewrite(id, paths.filter((p) => !missed.has(p)), { is_locked: true, locked_by: null, status: 'locked' })
    const shortfall = checkout_notice_text(reply)
    if (shortfall !== null) setNotice(id, { type: 'error', text: shortfall })
  }

  const revert = async (paths: string[]) => {
    const id = withActive()
    // A lock the user holds for another workspace's check-out is released
    // only after the Force Unlock question; declined, those files stay out.
    const wanted = new Set(paths)
    const elsewhere = (store.tab(id)?.files ?? []).filter((f) => wanted.has(f.path) && is_mine_elsewhere(f)).map((f) => f.path)
    const agreed = elsewhere.length > 0 && (await confirm_force_unlock(elsewhere))
    const refused = new Set(agreed ? [] : elsewhere)
    const sent = paths.filter((p) => !refused.has(p))
    if (sent.length === 0) return
    await forTab(id, 'revert_files', agreed ? { paths: sent, releaseElsewhere: elsewhere } : { paths: sent })
    // The copy stays as it is: an edit reverted is still the user's edit, and lists as modified.
    rewrite(id, sent, { is_locked: false, locked_by: null, status: 'tracked' })
  }

  const markDeleted = (paths: string[]) => {
    const id = store.get().active
    if (id !== null) store.update(id, (t) => ({ deletedPaths: new Set([...t.deletedPaths, ...paths]) }))
  }

  const undoDelete = (paths: string[]) => {
    const id = store.get().active
    if (id === null) return
    store.update(id, (t) => {
      const next = new Set(t.deletedPaths)
      for (const p of paths) next.delete(p)
      return { deletedPaths: next }
    })
  }

  const dismiss = (paths: string[]) => {
    const id = store.get().active
    if (id === null) return
    store.update(id, (t) => ({ dismissedPaths: new Set([...t.dismissedPaths, ...paths]) }))
    const all = [...(store.tab(id)?.dismissedPaths ?? [])]
    // The paths leave the pending list at once; a failed save only means they come back when the tab is loaded again.
    forTab(id, 'set_dismissed_paths', { paths: all }).catch(() => undefined)
  }

  /** A changelist command for tab `id`: the tab of the view it was asked from (a delete is asked after a question). */
  const changelistCall = async <K extends ChangelistCommand>(id: string, name: K, ...args: TabCallArgs<K>) => {
    const reply = await forTab(id, name, ...args)
    try {
      store.update(id, { changelists: await forTab(id, 'get_changelists') })
    } catch (failure) {
      if (!is_stale(failure)) throw failure
      // Another tab was shown before the lists could be read: the tab loads again when it is shown again.
      store.update(id, { dataLoaded: false })
    }
    return reply
  }

  const report = (id: string, result: ResultMessage) => checkins.report({ id, result })

  /**
   * A check-in pressed on tab `id` that sends nothing, and why: told on its
   * tab, and where the user is when another is shown.
   */
  const checkinNotSent = (id: string, why: string) => {
    report(id, { type: 'error', text: why })
    if (store.get().active !== id) setNotice(null, { type: 'error', text: why })
  }

  /** A check-in of tab `id` pressed: its run of the tab, entered before the press's wait. */
  const pressCheckin = (id: string) => checkins.enter(id, 'checkin-start')

  /**
   * The check-in of `paths` with `message`, pressed on tab `id`: true once
   * checked in, false when it stopped before sending (the engine's path asked
   * for, a compile that failed, another check-in of the workspace running),
   * so that the message typed stays; a failure
   * is passed on after it is told. `pressed`: its run of the tab, entered at
   * its press (`pressCheckin`).
   */
  const checkin = async (id: string, paths: string[], message: string, pressed?: RunOfTab): Promise<boolean> => {
    // Its run of the tab, entered at its press (else here): the tab's close
    // asks about it from then on, and what it sends goes through it.
    const run = pressed ?? pressCheckin(id)
    try {
      return await checkinRun(id, paths, message, run)
    } finally {
      run.end()
    }
  }

  const checkinRun = async (id: string, paths: string[], message: string, run: RunOfTab): Promise<boolean> => {
    const tab = store.tab(id)
    if (tab === undefined) {
      // Its tab is gone: told where the user is.
      setNotice(null, { type: 'error', text: CHECKIN_TAB_CLOSED })
      throw new Error(CHECKIN_TAB_CLOSED)
    }
    const name = store.label(id)
    // The engine facts (the compile gate, the engine's path) are those of the tab shown.
    if (store.get().active !== id) {
      const why = checkin_left_text(name)
      checkinNotSent(id, why)
      throw new Error(why)
    }
    const deleted = tab.deletedPaths
    const toCheckIn = paths.filter((p) => !deleted.has(p))
    const toDelete = paths.filter((p) => deleted.has(p))
    const chosen = new Set(paths)
    const codeSubmit = has_code(toCheckIn)
    const partial =
      has_code(toDelete) ||
      tab.files.some((f) => !chosen.has(f.path) && is_code_file(f.path) && is_pending(f, deleted, tab.dismissedPaths))
    const gate = checkin_gate(projectInfo, codeSubmit)
    if (gate === 'needs_engine' && projectInfo !== null) {
      report(id, { type: 'error', text: 'Unreal Engine path required: code submits must build first.' })
      const answer = await engine.promptEnginePath(id, projectInfo, 'compile')
      if (typeof answer === 'object' && has_engine(answer))
        report(id, { type: 'success', text: 'Engine path set. Submit again to compile and check in.' })
      return false
    }
    // One check-in of a workspace at a time: two would share its upload
    // session and its Cancel, and only one could show its progress.
    // Told on the tab's result line only, which the running one's end replaces.
    if (!checkins.begin(id, run)) {
      report(id, { type: 'error', text: CHECKIN_RUNNING })
      return false
    }
    // Its tab closed meanwhile: the workspace is no longer open, and the
    // check-in cannot go on. Said on its tab (shown when it is opened again),
    // or on the tab left open by a deletion that failed; with the reason as
    // it was: a compile waited for, or none (the close came before the
    // check-in began).
    let compiled = false
    const calledOff = (why: CalledOff) => {
      report(id, { type: 'error', text: why === 'deletion failed' ? checkin_deletion_failed_text(name, compiled) : checkin_closed_text(name, compiled) })
      return false
    }
    // From here on the check-in is the tab's whatever is shown, and outlasts
    // the screen: each of its calls names the tab.
    try {
      let compiledOk = false
      if (gate === 'compile') {
        let outcome
        try {
          // Held while its tab's close is asked or answered; off once the user agreed to it.
          outcome = await engine.compileBeforeCheckin(id, partial, run)
        } catch (failure) {
          if (failure instanceof RunCalledOff) return calledOff(failure.why)
          throw failure
        }
        compiled = true
        if (!outcome.proceed) {
          report(id, { type: 'error', text: outcome.error })
          return false
        }
        compiledOk = outcome.compiledOk
      }
      store.update(id, { checkinResult: null })
      let sent: true | CalledOff
      try {
        // Held while its tab's close is asked or answered; off once the user agreed to it.
        sent = await checkins.upload(id, (pass) => upload_checkin(pass, { paths: toCheckIn, message, deletePaths: toDelete, compiledOk }))
      } catch (failure) {
        report(id, { type: 'error', text: checkin_failure_text(command_error_text(failure)) })
        throw failure
      }
      if (sent !== true) return calledOff(sent)
      checkins.report({
        id,
        result: { type: 'success', text: checkin_success_text(toCheckIn.length, toDelete.length) },
        committed: { checkedIn: toCheckIn, deleted: toDelete },
      })
      return true
    } finally {
      checkins.finish(id)
    }
  }

  /** A sync of tab `id` that sent nothing, and why: told on its tab, when it is shown. */
  const syncNotSent = (id: string, text: string) =>
    checkins.report({ kind: 'sync', id, notice: { type: 'error', text }, kept: { paths: [], stamps: [] }, build: false })
  /** A sync of tab `id` that sent nothing, called off by its tab's close. */
  const syncCalledOff = (id: string, name: string, why: CalledOff) => syncNotSent(id, sync_called_off_text(name, why))

  /**
   * A sync of tab `id`; `consent`: the user's yes to the files at risk (sent
   * only when there are any); `run`: the tab's run it is the end of (a look
   * and a question before it), else one of its own from here, the press.
   */
  const syncTab = async (id: string | null, paths: string[] | null, force: boolean, consent: Consent = {}, run: RunOfTab | null = null) => {
    const tab = store.tab(id)
    if (id === null || tab === undefined) return
    // A press that starts nothing says so, rather than seem to have been lost.
    if (tab.isLoading || syncing.current.has(id)) {
      setNotice(id, { type: 'error', text: tab.isLoading ? SYNC_WHILE_LOADING : SYNC_RUNNING })
      return
    }
    const own = run ?? checkins.enter(id, 'sync-look')
    // Its name taken now: its tab may be closed by the end.
    const name = store.label(id)
    store.update(id, { isSyncingServer: true })
    let result: SyncResult
    syncing.current.add(id)
    const none = { paths: [], stamps: [] }
    try {
      // Named, so that a sync answered from a question acts on the question's tab whichever is shown by then.
      result = await own.send('sync', () => in_workspace(id, 'sync_files', { paths, force, ...consent }))
    } catch (failure) {
      store.update(id, { isSyncingServer: false })
      // The tab's, told when it is shown: another shown since gets nothing of this sync.
      if (failure instanceof RunCalledOff) syncCalledOff(id, name, failure.why)
      else checkins.report({ kind: 'sync', id, notice: { type: 'error', text: command_error_text(failure) }, kept: none, build: false })
      return
    } finally {
      if (run === null) own.end()
      syncing.current.delete(id)
      // A cancelled or failed download sends no "done": its progress goes with the sync.
      dropDownload(id)
    }
    await refreshTab(id)
    // Its notice, its kept files and its follow-up build are the tab's, shown
    // when it is shown (now, or when the user comes back to it).
    checkins.report({
      kind: 'sync',
      id,
      notice: { type: sync_notice_type(result), text: sync_notice_text(result, force) },
      kept: { paths: result.kept ?? [], stamps: result.kept_stamps ?? [] },
      build: result.downloaded > 0 && has_code(result.downloaded_paths ?? []),
    })
  }

  const sync = (paths: string[] | null, force: boolean) => syncTab(store.get().active, paths, force)

  // A forced sync of tab `id` (of `paths`, or of the whole workspace when
  // none) asks the backend first which files it would cost the user: it
  // names them from the workspace and the server's locks (the rows the page
  // holds may be partial or stale), with what stood at each, and the yes
  // sends those stamps back, so that a file saved again while the question
  // is on screen is not replaced. `always`: the question is shown even when
  // nothing is at risk ("Force Sync" from the menu), and at once, checking
  // while the workspace is looked at (which takes seconds in a large one);
  // otherwise ("Sync" and "Download" of selected files) only when something
  // is. The question names its tab and acts on it, whichever tab is shown by
  // the answer.
  // It is a run of the tab from the press: its tab's close asks about it, and
  // calls it off until it sends the sync.
  const forcedSync = async (id: string, paths: string[], always: boolean) => {
    if (asking.current) return
    asking.current = true
    const run = checkins.enter(id, 'sync-look')
    try {
      await askedSync(id, paths, always, run)
    } finally {
      run.end()
    }
  }

  const askedSync = async (id: string, paths: string[], always: boolean, run: RunOfTab) => {
    const workspace = store.label(id)
    let question: ConsentQuestion
    try {
      const looked = run.send('sync-look', () => in_workspace(id, 'sync_paths_at_risk', { paths }))
      if (always) {
        const answered = ask((answer) => setForceSync({ id, workspace, paths, checking: true, atRisk: [], answer }))
        // Cancel may come while the workspace is still looked at.
        const first = await Promise.race([answered, looked.then(() => null)]).catch((failure: unknown) => {
          setForceSync(null)
          throw failure
        })
        if (first === false || first === UNASKED) {
          looked.catch(() => undefined)
          throw first === UNASKED ? new SyncUnasked() : new SyncDeclined()
        }
        question = await looked
        setForceSync((q) => (q?.id === id ? { ...q, checking: false, atRisk: question.paths } : q))
        const yes = await answered
        if (yes === UNASKED) throw new SyncUnasked()
        if (!yes) throw new SyncDeclined()
      } else {
        question = await looked
        if (question.paths.length > 0) {
          // Asked once a close of its tab under way is decided.
          const on = await run.ready()
          if (on !== true) throw new RunCalledOff(on)
          const yes = await ask((answer) => setForceSync({ id, workspace, paths, checking: false, atRisk: question.paths, answer }))
          if (yes === UNASKED) throw new SyncUnasked()
          if (!yes) throw new SyncDeclined()
        }
      }
    } catch (failure) {
      // A close of its tab (its workspace closed) is told as the reason, not the look's failure.
      const answered = failure instanceof SyncDeclined || failure instanceof SyncUnasked
      const on = answered ? true : failure instanceof RunCalledOff ? failure.why : await run.ready()
      if (on !== true) syncCalledOff(id, workspace, on)
      // Told on its tab, when it is shown: the screen that asked is gone.
      else if (failure instanceof SyncUnasked) syncNotSent(id, sync_unasked_text(workspace))
      else if (!answered) setNotice(id, { type: 'error', text: command_error_text(failure) })
      throw failure
    } finally {
      asking.current = false
    }
    await syncTab(id, paths.length > 0 ? paths : null, true, consent_to(question.paths, question.stamps), run)
  }

  const syncSelected = async (paths: string[]) => {
    const id = store.get().active
    if (id === null || store.tab(id) === undefined) return
    await forcedSync(id, paths, false)
  }

  const askForceSync = () => {
    const id = store.get().active
    if (id === null || store.tab(id) === undefined) return
    // A no or a failure (already said) ends it.
    forcedSync(id, [...selectedPaths.current], true).catch(() => undefined)
  }

  // "Replace them" agrees to lose the local changes of exactly the kept files
  // as the sync found them; checked-out files and locks stay as they are.
  /** Takes the question about tab `id`'s kept files off the screen: what it asked about, if it was there. */
  const takeKept = (id: string) => {
    const offer = keptRef.current.get(id)
    if (offer === undefined) return undefined
    const left = new Map(keptRef.current)
    left.delete(id)
    keptRef.current = left
    setKeptOffers(left)
    return offer
  }

  const answerKept = (id: string, replace: boolean) => {
    const offer = takeKept(id)
    if (offer === undefined || !replace) return
    void syncTab(offer.id, offer.paths, false, consent_to(offer.paths, offer.stamps))
  }

  /**
   * Tab `id` is closed: its check-in that waits for its compile sends
   * nothing, the question about its sync's kept files goes with it, and its
   * running sync's progress shows nowhere.
   */
  const closedTab = (id: string) => {
    checkins.callOff(id)
    takeKept(id)
    if (!syncing.current.has(id)) return
    closed.current.add(id)
    dropDownload(id)
  }

  const answerForceSync = (yes: boolean) => {
    setForceSync(null)
    forceSync?.answer(yes)
  }

  return {
    checkout,
    revert,
    markDeleted,
    undoDelete,
    dismiss,
    changelistCall,
    checkin,
    pressCheckin,
    checkinNotSent,
    closedTab,
    sync,
    syncSelected,
    /** The file list's selection, for "Force Sync" from the toolbar. */
    selectedPaths,
    askForceSync,
    answerForceSync,
    forceSync,
    /** The files the last sync of each tab kept, by tab, for the offer to replace them. */
    keptOffers,
    answerKept,
    /** The workspace whose check-in's dialog is shown, if any (its tab is marked, and closing it asks first). */
    uploadingTab: shownCheckin?.id ?? null,
    /** That check-in's last progress; none before the first. */
    uploadProgress: shownCheckin?.run.progress ?? null,
    /** The downloads under way, by the workspace each names (`shown_download` picks the one to show). */
    downloads,
  }
}
