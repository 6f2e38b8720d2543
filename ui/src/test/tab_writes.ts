// The walk of a source for writes into a tab's state that name the tab shown
// at the write rather than the one their action began on. A tab is the
// action's when it is taken at the action's start (before its first wait)
// and kept in a variable; read again after a wait (an `await`, a reply's
// callback, or a helper called at such a place),
// it is whichever tab the user went to meanwhile.
//
// The walk follows the tab through the function's variables: a write whose
// tab comes from a variable set from the tab shown, late, is found as one
// that reads it inline; so is any call handed such a tab (a restore, a build,
// a helper that writes it on). It reads the syntax tree, not the text, so that a
// tab passed through `const`, `let`, `??`, a property (`tab.repo.workspace_id`)
// or a lookup (`store.tab(shown)`) is followed.
import ts from 'typescript'

/** The calls that write into a tab's state or act on its workspace: their first argument is the tab, never read at the write. */
const WRITES = new Set(['update', 'setNotice', 'setProjectInfo', 'report', 'in_workspace', 'forTab'])
/** The calls that read the tab shown now. */
const SHOWN_CALLS = new Set(['activeWorkspace', 'shownTab', 'activeTab'])
/**
 * The calls whose function arguments go on with an action after a reply. (A
 * timer's tick or a backend event starts an action of its own: the tab shown
 * then is that action's.)
 */
const DEFERRING = new Set(['then', 'catch', 'finally'])
/** Comparisons give a yes or no, never a tab. */
const COMPARISONS = new Set([
  ts.SyntaxKind.EqualsEqualsEqualsToken,
  ts.SyntaxKind.ExclamationEqualsEqualsToken,
  ts.SyntaxKind.EqualsEqualsToken,
  ts.SyntaxKind.ExclamationEqualsToken,
])

type FunctionLike = ts.SignatureDeclaration & { body?: ts.Node }

function callee_name(call: ts.CallExpression): string | undefined {
  const e = call.expression
  if (ts.isIdentifier(e)) return e.text
  if (ts.isPropertyAccessExpression(e)) return e.name.text
  return undefined
}

/** `….get().active`, `activeWorkspace()`, `shownTab()`, `activeTab()`. */
function is_shown_read(node: ts.Node): boolean {
  if (ts.isPropertyAccessExpression(node) && node.name.text === 'active')
    return ts.isCallExpression(node.expression) && callee_name(node.expression) === 'get'
  return ts.isCallExpression(node) && SHOWN_CALLS.has(callee_name(node) ?? '')
}

function is_function(node: ts.Node): node is FunctionLike {
  return ts.isFunctionLike(node) && !ts.isFunctionTypeNode(node) && !ts.isConstructorTypeNode(node) && 'body' in node
}

function enclosing_function(node: ts.Node): FunctionLike | undefined {
  for (let n = node.parent as ts.Node | undefined; n !== undefined; n = n.parent) if (is_function(n)) return n
  return undefined
}

/** The name a function is known by in its file: its declaration's, or the variable it is set to (also through `useCallback`). */
function function_name(fn: FunctionLike): string | undefined {
  if (ts.isFunctionDeclaration(fn)) return fn.name?.text
  let at: ts.Node = fn.parent
  if (ts.isCallExpression(at) && callee_name(at) === 'useCallback') at = at.parent
  return ts.isVariableDeclaration(at) && ts.isIdentifier(at.name) ? at.name.text : undefined
}

/** The writes in `source` whose tab is the one shown at the write, each as "line: call(tab". */
export function writes_to_shown_tab(source: string): string[] {
  const file = ts.createSourceFile('source.tsx', source, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX)
  const all: ts.Node[] = []
  const collect = (n: ts.Node) => {
    all.push(n)
    ts.forEachChild(n, collect)
  }
  collect(file)

  // Each function's (or the file's) own waits, variables, parameters and
  // assignments, found once: the walk asks for them at every call.
  const scope_of = (n: ts.Node): ts.Node => enclosing_function(n) ?? file
  const waits = new Map<ts.Node, number[]>()
  const declared = new Map<ts.Node, Map<string, ts.VariableDeclaration[]>>()
  const assigned = new Map<ts.Node, Map<string, ts.Expression[]>>()
  const add = <T>(index: Map<ts.Node, Map<string, T[]>>, scope: ts.Node, name: string, item: T) => {
    let names = index.get(scope)
    if (names === undefined) index.set(scope, (names = new Map()))
    names.set(name, [...(names.get(name) ?? []), item])
  }
  for (const n of all) {
    if (ts.isAwaitExpression(n) || (ts.isForOfStatement(n) && n.awaitModifier !== undefined)) {
      const scope = scope_of(n)
      waits.set(scope, [...(waits.get(scope) ?? []), n.end])
    } else if (ts.isVariableDeclaration(n) && ts.isIdentifier(n.name)) add(declared, scope_of(n), n.name.text, n)
    else if (ts.isBinaryExpression(n) && n.operatorToken.kind === ts.SyntaxKind.EqualsToken && ts.isIdentifier(n.left))
      add(assigned, scope_of(n), n.left.text, n.right)
  }

  // The functions that run after a wait: passed to a reply's callback, or
  // called where a wait has gone before.
  const late = new Set<ts.Node>()
  const waited = (node: ts.Node): boolean => {
    const fn = enclosing_function(node)
    if (fn === undefined) return false
    const start = node.getStart()
    return late.has(fn) || (waits.get(fn) ?? []).some((end) => end <= start)
  }
  const functions = all.filter(is_function)
  for (const fn of functions) {
    const call = fn.parent
    if (ts.isCallExpression(call) && call.arguments.includes(fn as unknown as ts.Expression) && DEFERRING.has(callee_name(call) ?? '')) late.add(fn)
  }
  const uses = all.filter((n): n is ts.Identifier => ts.isIdentifier(n) && ts.isCallExpression(n.parent))
  for (let grew = true; grew; ) {
    grew = false
    const lateNames = new Set<string>()
    for (const n of uses) {
      const call = n.parent as ts.CallExpression
      const passed = call.arguments.includes(n) && DEFERRING.has(callee_name(call) ?? '')
      const called = call.expression === n
      if (passed || (called && waited(n))) lateNames.add(n.text)
    }
    for (const fn of functions) {
      const name = function_name(fn)
      if (name !== undefined && lateNames.has(name) && !late.has(fn)) {
        late.add(fn)
        grew = true
      }
    }
  }

  /** The declarations of `name` seen from `at`: the nearest function (or the file) that declares it. */
  const declarations = (name: string, at: ts.Node): ts.VariableDeclaration[] => {
    for (let scope: ts.Node | undefined = scope_of(at); scope !== undefined; scope = enclosing_function(scope)) {
      if (is_function(scope) && scope.parameters.some((p) => ts.isIdentifier(p.name) && p.name.text === name)) return []
      const found = declared.get(scope)?.get(name)
      if (found !== undefined) return found
      if (scope === file) return []
    }
    return declared.get(file)?.get(name) ?? []
  }

  /** The values set to a declared variable: its initial one and each assignment in its scope. */
  const values = (decl: ts.VariableDeclaration): ts.Expression[] => {
    const set = assigned.get(scope_of(decl))?.get((decl.name as ts.Identifier).text) ?? []
    return decl.initializer === undefined ? set : [decl.initializer, ...set]
  }

  /** The reads of the tab shown that flow into `expr`'s value, through the variables it names. */
  const sources = (expr: ts.Node, seen: Set<ts.Node>): ts.Node[] => {
    if (is_shown_read(expr)) return [expr]
    if (is_function(expr)) return []
    if (ts.isBinaryExpression(expr) && COMPARISONS.has(expr.operatorToken.kind)) return []
    if (ts.isConditionalExpression(expr)) return [...sources(expr.whenTrue, seen), ...sources(expr.whenFalse, seen)]
    if (ts.isIdentifier(expr)) {
      const found: ts.Node[] = []
      for (const decl of declarations(expr.text, expr)) {
        if (seen.has(decl)) continue
        seen.add(decl)
        for (const value of values(decl)) found.push(...sources(value, seen))
      }
      return found
    }
    if (ts.isPropertyAccessExpression(expr)) return sources(expr.expression, seen)
    const found: ts.Node[] = []
    ts.forEachChild(expr, (child) => {
      found.push(...sources(child, seen))
    })
    return found
  }

  const found: string[] = []
  // A call inside an argument found already (its parent, visited first) is that one's part.
  const flagged: ts.Node[] = []
  for (const n of all) {
    if (!ts.isCallExpression(n) || flagged.some((arg) => tab_read_inline(n, arg))) continue
    const write = WRITES.has(callee_name(n) ?? '')
    // A write's tab read at the write itself; any call's argument (the tab
    // handed to a restore, a build, a helper that writes) read after a wait.
    const offending = n.arguments.find((arg, i) => {
      const reads = sources(arg, new Set())
      if (write && i === 0 && reads.some((read) => tab_read_inline(read, arg))) return true
      return reads.some(waited)
    })
    if (offending === undefined) continue
    flagged.push(offending)
    found.push(`${String(file.getLineAndCharacterOfPosition(n.getStart()).line + 1)}: ${callee_name(n) ?? ''}(${offending.getText(file)}`)
  }
  return found
}

/** Whether `node` is part of `within` (a read part of the argument it flows into). */
function tab_read_inline(node: ts.Node, within: ts.Node): boolean {
  return node.getStart() >= within.getStart() && node.end <= within.end
}
