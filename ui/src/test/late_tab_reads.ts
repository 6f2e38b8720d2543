// The check of the page's tab rule: the tab shown is read only when an
// action begins (a press, a render, an effect, a timer's tick, a backend
// event), never after one of its waits; what the action does after a wait
// names the tab it took then. A read that comes after a wait finds whichever
// tab the user went to meanwhile.
//
// The check reads the page with the type checker, so that a read is found by
// what it reads rather than by how it is spelled: the `active` field of the
// tabs' snapshot through a property, a destructuring (renamed or not) or an
// index, and every function that reads it however it is reached, by its own
// name, a getter, a method of a class or an object, a property of an object
// handed to a hook, a component's prop, or a parameter of a helper it is
// handed to. A function that reads the tab shown is followed to every place
// it is called from:
//
// - a call is a read where it stands (after a wait of its caller: found; and
//   its caller reads the tab shown in turn);
// - a press handler (an event prop of an element), an effect, a timer or a
//   backend event begins an action of its own: the tab shown then is that
//   action's;
// - handed anywhere else (a reply's callback, a function of a library, a
//   value returned or stored), it may run after a wait: found.
//
// A ref or a variable kept on the tab shown (given a value read from it,
// through variables, props and parameters) is read as the tab shown is: only
// before an action's first wait. So is a property that holds the tab shown
// (of a hook's object of what it depends on, of a component's props) read
// from an object kept in a ref or in a variable shared between functions:
// the object kept is the latest one, and so is the tab it holds. A comparison with the tab shown gives a yes
// or no, never a tab, and may come at any time (a reply for a tab that is
// not shown any more is not shown).
import ts from 'typescript'

/** A read of the tab shown that may come after a wait. */
export interface LateRead {
  file: string
  line: number
  /** The read, or the place a function that reads was handed to. */
  read: string
  why: string
  /** The read of the tab shown it comes from, when that is another ("file:line: read"). */
  via: string
}

/** The calls whose function arguments begin an action of their own. */
const STARTS = new Set([
  'setTimeout',
  'setInterval',
  'requestAnimationFrame',
  'addEventListener',
  'useEffect',
  'useLayoutEffect',
  'useBackendEvent',
])
/** The calls that call their function arguments before they return. */
const SYNCHRONOUS = new Set([
  'map',
  'flatMap',
  'filter',
  'find',
  'findIndex',
  'findLast',
  'findLastIndex',
  'some',
  'every',
  'forEach',
  'reduce',
  'sort',
  'from',
  'useMemo',
  'useState',
  'Promise',
])
/** The hooks whose last argument lists what they depend on: a function named there is not called. */
const WITH_DEPENDENCIES = new Set(['useCallback', 'useMemo', 'useEffect', 'useLayoutEffect', 'useImperativeHandle'])
const COMPARISONS = new Set([
  ts.SyntaxKind.EqualsEqualsEqualsToken,
  ts.SyntaxKind.ExclamationEqualsEqualsToken,
  ts.SyntaxKind.EqualsEqualsToken,
  ts.SyntaxKind.ExclamationEqualsToken,
])

type FunctionLike = ts.FunctionLikeDeclaration

function is_function(node: ts.Node): node is FunctionLike {
  return (
    ts.isFunctionDeclaration(node) ||
    ts.isFunctionExpression(node) ||
    ts.isArrowFunction(node) ||
    ts.isMethodDeclaration(node) ||
    ts.isGetAccessorDeclaration(node) ||
    ts.isSetAccessorDeclaration(node) ||
    ts.isConstructorDeclaration(node)
  )
}

/** The kinds of the declarations whose `name` is the name they declare. */
const DECLARATIONS = new Set([
  ts.SyntaxKind.VariableDeclaration,
  ts.SyntaxKind.Parameter,
  ts.SyntaxKind.BindingElement,
  ts.SyntaxKind.FunctionDeclaration,
  ts.SyntaxKind.FunctionExpression,
  ts.SyntaxKind.ClassDeclaration,
  ts.SyntaxKind.ClassExpression,
  ts.SyntaxKind.MethodDeclaration,
  ts.SyntaxKind.MethodSignature,
  ts.SyntaxKind.PropertyDeclaration,
  ts.SyntaxKind.PropertySignature,
  ts.SyntaxKind.PropertyAssignment,
  ts.SyntaxKind.ShorthandPropertyAssignment,
  ts.SyntaxKind.GetAccessor,
  ts.SyntaxKind.SetAccessor,
  ts.SyntaxKind.InterfaceDeclaration,
  ts.SyntaxKind.TypeAliasDeclaration,
  ts.SyntaxKind.EnumDeclaration,
  ts.SyntaxKind.EnumMember,
  ts.SyntaxKind.TypeParameter,
  ts.SyntaxKind.ImportSpecifier,
  ts.SyntaxKind.ImportClause,
  ts.SyntaxKind.NamespaceImport,
  ts.SyntaxKind.ExportSpecifier,
])

/** The name a declaration declares. */
function declared_name(node: ts.Node): ts.Node | undefined {
  return DECLARATIONS.has(node.kind) ? (node as ts.NamedDeclaration).name : undefined
}

function enclosing_function(node: ts.Node): FunctionLike | undefined {
  for (let n = node.parent as ts.Node | undefined; n !== undefined; n = n.parent) if (is_function(n)) return n
  return undefined
}

function callee_name(call: ts.CallExpression | ts.NewExpression): string | undefined {
  const e = call.expression
  if (ts.isIdentifier(e)) return e.text
  if (ts.isPropertyAccessExpression(e)) return e.name.text
  return undefined
}

/** Whether `node` is part of a type (a `typeof x`, an `implements X`): no value is read there. */
function in_type(node: ts.Node): boolean {
  for (let n = node.parent as ts.Node | undefined; n !== undefined; n = n.parent) {
    if (n.kind >= ts.SyntaxKind.FirstTypeNode && n.kind <= ts.SyntaxKind.LastTypeNode) return true
    if (ts.isHeritageClause(n)) return true
    if (ts.isStatement(n) || ts.isExpression(n) || ts.isSourceFile(n)) {
      if (!ts.isIdentifier(n) && !ts.isPropertyAccessExpression(n) && !ts.isQualifiedName(n) && !ts.isExpressionWithTypeArguments(n)) return false
    }
  }
  return false
}

/** The expression a value is part of, past parentheses, casts and the branches of `?:`, `??`, `||` and `&&`. */
function value_place(expr: ts.Node): ts.Node {
  let e = expr
  for (;;) {
    const p = e.parent
    if (ts.isParenthesizedExpression(p) || ts.isAsExpression(p) || ts.isNonNullExpression(p) || ts.isSatisfiesExpression(p)) e = p
    else if (ts.isConditionalExpression(p) && p.condition !== e) e = p
    else if (
      ts.isBinaryExpression(p) &&
      [ts.SyntaxKind.QuestionQuestionToken, ts.SyntaxKind.BarBarToken, ts.SyntaxKind.AmpersandAmpersandToken].includes(p.operatorToken.kind)
    )
      e = p
    else return e
  }
}

function is_assigned(node: ts.Node): boolean {
  const p = node.parent
  return ts.isBinaryExpression(p) && p.operatorToken.kind === ts.SyntaxKind.EqualsToken && p.left === node
}

/**
 * The reads of the tab shown in `files` that may come after a wait, and the
 * places where a function that reads it is handed on to run later. The tab
 * shown is the `active` field of the `TabsSnapshot` interface.
 */
export function late_tab_reads(program: ts.Program, files: readonly ts.SourceFile[]): LateRead[] {
  const checker = program.getTypeChecker()
  const scope = new Set(files)
  const in_scope = (node: ts.Node) => scope.has(node.getSourceFile())

  const resolved = new Map<ts.Node, readonly ts.Node[]>()
  const declarations_at = (node: ts.Node): readonly ts.Node[] => {
    let found = resolved.get(node)
    if (found === undefined) {
      let symbol = checker.getSymbolAtLocation(node)
      if (symbol !== undefined && symbol.flags & ts.SymbolFlags.Alias) symbol = checker.getAliasedSymbol(symbol)
      found = symbol?.declarations ?? []
      resolved.set(node, found)
    }
    return found
  }
  /** `x.current` of a React ref (its `current` is the library's, shared by every ref: the ref is told by `x`). */
  const is_ref_current = (node: ts.Node): node is ts.PropertyAccessExpression =>
    ts.isPropertyAccessExpression(node) &&
    node.name.text === 'current' &&
    ts.isIdentifier(node.expression) &&
    declarations_at(node.name).some((d) => d.getSourceFile().isDeclarationFile)
  const property_declarations = (type: ts.Type | undefined, name: string): readonly ts.Node[] =>
    (type === undefined ? undefined : checker.getPropertyOfType(type, name)?.declarations) ?? []
  const signatures = new Map<ts.Node, ts.SignatureDeclaration | undefined>()
  /** The page's own declaration of the function `call` calls, if it is one of the files checked. */
  const declaration_called = (call: ts.CallExpression | ts.NewExpression): ts.SignatureDeclaration | undefined => {
    if (!signatures.has(call)) {
      const declaration = checker.getResolvedSignature(call)?.declaration
      signatures.set(call, declaration !== undefined && !ts.isJSDocSignature(declaration) && in_scope(declaration) ? declaration : undefined)
    }
    return signatures.get(call)
  }

  // The field read.
  const shown = new Set<ts.Node>()
  for (const file of program.getSourceFiles()) {
    if (file.isDeclarationFile) continue
    for (const statement of file.statements)
      if (ts.isInterfaceDeclaration(statement) && statement.name.text === 'TabsSnapshot')
        for (const member of statement.members) if (member.name !== undefined && ts.isIdentifier(member.name) && member.name.text === 'active') shown.add(member)
  }

  // Each function's waits and loops, and the names in the files, by their
  // text: a declaration's references are looked for among the names it
  // could be, when it is found to matter.
  const awaits = new Map<FunctionLike | undefined, ts.Node[]>()
  const loops = new Map<FunctionLike | undefined, ts.Node[]>()
  const by_text = new Map<string, ts.Identifier[]>()
  const indexes: ts.ElementAccessExpression[] = []
  for (const file of files) {
    const visit = (n: ts.Node) => {
      if (ts.isAwaitExpression(n) || (ts.isForOfStatement(n) && n.awaitModifier !== undefined)) {
        const fn = enclosing_function(n)
        awaits.set(fn, [...(awaits.get(fn) ?? []), n])
      }
      if (ts.isIterationStatement(n, false)) {
        const fn = enclosing_function(n)
        loops.set(fn, [...(loops.get(fn) ?? []), n])
      }
      if (ts.isIdentifier(n) && !in_type(n)) {
        const list = by_text.get(n.text)
        if (list === undefined) by_text.set(n.text, [n])
        else list.push(n)
      }
      if (ts.isElementAccessExpression(n) && ts.isStringLiteral(n.argumentExpression)) indexes.push(n)
      ts.forEachChild(n, visit)
    }
    visit(file)
  }

  const referenced = new Map<ts.Node, ts.Node[]>()
  /**
   * Where declaration `d` is named: its references (identifiers), the
   * destructurings that take it as a property (their binding elements) and
   * the props of elements that set it (their attributes).
   */
  const references = (d: ts.Node): ts.Node[] => {
    let found = referenced.get(d)
    if (found !== undefined) return found
    found = []
    const name = declared_name(d)
    const text = name !== undefined && (ts.isIdentifier(name) || ts.isStringLiteral(name)) ? name.text : undefined
    for (const n of text === undefined ? [] : (by_text.get(text) ?? [])) {
      const p = n.parent
      if (ts.isShorthandPropertyAssignment(p) && p.name === n) {
        // `{ sync }`: a reference of the variable it takes its value from (its own name as a property).
        if (p !== d && (checker.getShorthandAssignmentValueSymbol(p)?.declarations ?? []).includes(d as ts.Declaration)) found.push(n)
      } else if (ts.isBindingElement(p) && ts.isObjectBindingPattern(p.parent) && (p.propertyName ?? p.name) === n) {
        if (property_declarations(checker.getTypeAtLocation(p.parent), n.text).includes(d)) found.push(p)
      } else if (ts.isJsxAttribute(p) && p.name === n) {
        if (property_declarations(checker.getContextualType(p.parent), n.text).includes(d)) found.push(p)
      } else if (declared_name(p) === n) {
        // A declaration's own name.
      } else if (declarations_at(n).includes(d)) found.push(n)
    }
    referenced.set(d, found)
    return found
  }
  /** The expression an identifier stands for: `x` or `o.x`. */
  const expression_of = (n: ts.Node): ts.Node => (ts.isPropertyAccessExpression(n.parent) && n.parent.name === n ? n.parent : n)

  const found: LateRead[] = []
  const said = new Set<string>()
  const place = (at: ts.Node) => {
    const file = at.getSourceFile()
    return `${file.fileName}:${String(file.getLineAndCharacterOfPosition(at.getStart()).line + 1)}: ${at.getText().split('\n')[0] ?? ''}`
  }
  const find = (at: ts.Node, why: string, via = '') => {
    const file = at.getSourceFile()
    const key = `${file.fileName}:${String(at.getStart())}:${why}`
    if (said.has(key)) return
    said.add(key)
    const line = file.getLineAndCharacterOfPosition(at.getStart()).line + 1
    found.push({ file: file.fileName, line, read: at.getText().split('\n')[0] ?? '', why, via })
  }

  /** Whether `node` comes after a wait of `fn`: behind an `await`, or in a loop that waits. */
  const waited = (node: ts.Node, fn: FunctionLike | undefined): boolean => {
    const own = awaits.get(fn) ?? []
    const start = node.getStart()
    if (own.some((w) => w.end <= start)) return true
    return (loops.get(fn) ?? []).some(
      (loop) => loop.pos <= node.pos && node.end <= loop.end && own.some((w) => loop.pos <= w.pos && w.end <= loop.end),
    )
  }

  // The functions found to read the tab shown, the declarations that name
  // one (variables, parameters, properties, methods) and the refs that keep
  // one; the declarations whose value is the tab shown or is taken from it,
  // and of those the refs and shared variables that keep it.
  const readers = new Set<FunctionLike>()
  const reader_names = new Set<ts.Node>()
  const reader_refs = new Set<ts.Node>()
  const tainted = new Set<ts.Node>()
  const tainted_declarations = new Set<ts.Node>()
  const kept = new Set<ts.Node>()
  const kept_refs = new Set<ts.Node>()

  /**
   * Whether the value read at `node` only goes into a comparison: also
   * through `?.`, properties, casts and a lookup of the tab
   * (`tabs.tab(shown)?.repo.workspace_id === id`).
   */
  const compared = (node: ts.Node): boolean => {
    let e = node
    for (;;) {
      const p = e.parent
      if (ts.isParenthesizedExpression(p) || ts.isAsExpression(p) || ts.isNonNullExpression(p)) e = p
      else if ((ts.isPropertyAccessExpression(p) || ts.isElementAccessExpression(p)) && p.expression === e) e = p
      else if (ts.isCallExpression(p) && p.arguments.includes(e as ts.Expression) && names_tab(checker.getTypeAtLocation(p))) e = p
      else return ts.isBinaryExpression(p) && COMPARISONS.has(p.operatorToken.kind)
    }
  }

  /** A read of the tab shown at `at` (`via`: the read it makes through a function called there). */
  const read_at = (at: ts.Node, via = ''): void => {
    taint(at)
    if (compared(at)) return
    const fn = enclosing_function(at)
    if (waited(at, fn)) {
      find(at, 'read after a wait', via)
      return
    }
    if (fn === undefined || readers.has(fn)) return
    readers.add(fn)
    // What the function's callers are told it reads: this read.
    const reads = place(at)
    if (ts.isFunctionDeclaration(fn) || ts.isMethodDeclaration(fn) || ts.isGetAccessorDeclaration(fn)) {
      name_reader(fn, reads)
      // A method of an object handed where a type is asked for is also reached by that type's member.
      if (ts.isObjectLiteralExpression(fn.parent) && fn.name !== undefined && ts.isIdentifier(fn.name))
        for (const d of property_declarations(checker.getContextualType(fn.parent), fn.name.text)) name_reader(d, reads)
    } else if (ts.isConstructorDeclaration(fn)) name_reader(fn.parent, reads)
    else handed(fn, reads)
  }

  const name_reader = (declaration: ts.Node, via: string) => {
    if (reader_names.has(declaration)) return
    reader_names.add(declaration)
    for (const at of references(declaration)) {
      if (ts.isBindingElement(at)) name_reader(at, via)
      else if (ts.isJsxAttribute(at)) continue
      else if (is_ref_current(at.parent) && at.parent.expression === at) continue
      else if (ts.isGetAccessorDeclaration(declaration)) read_at(expression_of(at), via)
      else handed(expression_of(at), via)
    }
  }

  const name_reader_ref = (declaration: ts.Node, via: string) => {
    if (reader_refs.has(declaration)) return
    reader_refs.add(declaration)
    for (const at of references(declaration)) if (is_ref_current(at.parent) && at.parent.expression === at && !is_assigned(at.parent)) handed(at.parent, via)
  }

  /** Where a function that reads the tab shown (`value`: it, or a name of it) goes. */
  const handed = (value: ts.Node, via: string): void => {
    const e = value_place(value)
    const p = e.parent
    if ((ts.isCallExpression(p) || ts.isNewExpression(p)) && p.expression === e) return read_at(p, via)
    if (ts.isCallExpression(p) || ts.isNewExpression(p)) return argument(p, e, via)
    if (ts.isVariableDeclaration(p) && p.initializer === e && ts.isIdentifier(p.name)) return name_reader(p, via)
    if (ts.isPropertyAssignment(p) && p.initializer === e) return object_member(p, via)
    if (ts.isShorthandPropertyAssignment(p)) return object_member(p, via)
    if (ts.isPropertyDeclaration(p) && p.initializer === e) return name_reader(p, via)
    if (ts.isJsxExpression(p) && ts.isJsxAttribute(p.parent)) return prop(p.parent, e, via)
    if (ts.isJsxOpeningElement(p) || ts.isJsxSelfClosingElement(p) || ts.isJsxClosingElement(p)) return
    if (ts.isBinaryExpression(p) && p.operatorToken.kind === ts.SyntaxKind.EqualsToken && p.right === e) return assigned_to(p.left, e, via)
    if (ts.isBinaryExpression(p) && COMPARISONS.has(p.operatorToken.kind)) return
    if (ts.isExpressionStatement(p) || ts.isTypeOfExpression(p) || ts.isVoidExpression(p) || ts.isExportAssignment(p)) return
    if (ts.isExportSpecifier(p) || ts.isImportSpecifier(p)) return
    if (ts.isArrayLiteralExpression(p) && ts.isCallExpression(p.parent) && WITH_DEPENDENCIES.has(callee_name(p.parent) ?? '') && p.parent.arguments.at(-1) === p)
      return
    if (ts.isReturnStatement(p) || (ts.isArrowFunction(p) && p.body === e)) {
      const from = enclosing_function(e)
      if (from !== undefined) return returned_from(from, e, via)
    }
    find(e, 'a function that reads the tab shown is handed on, to run later', via)
  }

  /** A function that reads the tab shown, returned by `from`: each call of `from` gives it. */
  const returned_from = (from: FunctionLike, value: ts.Node, via: string) => {
    let names: readonly ts.Node[] = []
    if (ts.isFunctionDeclaration(from) || ts.isMethodDeclaration(from)) names = [from]
    else {
      const p = value_place(from).parent
      if (ts.isVariableDeclaration(p) && ts.isIdentifier(p.name)) names = [p]
    }
    if (names.length === 0) return find(value, 'a function that reads the tab shown is returned, to run later', via)
    for (const name of names)
      for (const at of references(name)) {
        const e = value_place(expression_of(at))
        if (ts.isCallExpression(e.parent) && e.parent.expression === e) handed(e.parent, via)
        else find(at, 'a function that returns one that reads the tab shown is handed on, to run later', via)
      }
  }

  const contextual_declarations = (member: ts.ObjectLiteralElementLike): readonly ts.Node[] => {
    const name = member.name
    return name !== undefined && (ts.isIdentifier(name) || ts.isStringLiteral(name))
      ? property_declarations(checker.getContextualType(member.parent as ts.ObjectLiteralExpression), name.text)
      : []
  }

  const object_member = (member: ts.PropertyAssignment | ts.ShorthandPropertyAssignment, via: string) => {
    name_reader(member, via)
    for (const d of contextual_declarations(member)) name_reader(d, via)
  }

  const argument = (call: ts.CallExpression | ts.NewExpression, value: ts.Node, via: string): void => {
    const name = callee_name(call) ?? ''
    if (STARTS.has(name)) return
    if (name === 'useCallback' && ts.isCallExpression(call) && call.arguments[0] === value) return handed(call, via)
    if (SYNCHRONOUS.has(name)) return read_at(call, via)
    // A helper of the page: followed through its parameter.
    const param = parameter_for(call, value)
    if (param !== undefined && ts.isIdentifier(param.name)) return name_reader(param, via)
    find(value, `a function that reads the tab shown is handed to ${name || 'a call'}, which may call it after a wait`, via)
  }

  const parameter_for = (call: ts.CallExpression | ts.NewExpression, value: ts.Node): ts.ParameterDeclaration | undefined => {
    const declaration = declaration_called(call)
    const args: readonly ts.Expression[] = call.arguments ?? []
    const index = args.indexOf(value as ts.Expression)
    if (declaration === undefined || index < 0) return undefined
    const params = declaration.parameters
    return params[Math.min(index, params.length - 1)]
  }

  /** The props of the element that `attribute` sets, declared in the files checked; `all`: wherever declared. */
  const props_set = (attribute: ts.JsxAttribute) => {
    const all = property_declarations(checker.getContextualType(attribute.parent), attribute.name.getText())
    return { all, own: all.filter(in_scope) }
  }

  const prop = (attribute: ts.JsxAttribute, value: ts.Node, via: string) => {
    const tag = attribute.parent.parent.tagName
    // An element's own event: a press, the beginning of an action.
    if (ts.isIdentifier(tag) && /^[a-z]/.test(tag.text)) return
    const { all, own } = props_set(attribute)
    // A component's prop that is an element's event, passed on to its element.
    if (/^on[A-Z]/.test(attribute.name.getText()) && all.some((d) => d.getSourceFile().fileName.includes('/node_modules/@types/react/'))) return
    if (own.length === 0) return find(value, `a function that reads the tab shown is handed to <${tag.getText()}>, which may call it after a wait`, via)
    for (const d of own) name_reader(d, via)
  }

  const assigned_to = (target: ts.Node, value: ts.Node, via: string) => {
    if (is_ref_current(target)) {
      for (const d of declarations_at(target.expression)) name_reader_ref(d, via)
      return
    }
    const declarations = declarations_at(ts.isPropertyAccessExpression(target) ? target.name : target).filter(in_scope)
    if (declarations.length === 0) return find(value, 'a function that reads the tab shown is kept where the check cannot follow it', via)
    for (const d of declarations) name_reader(d, via)
  }

  /**
   * Whether a value of `type` names a tab: an id, or an object that holds
   * one (a tab's state, its repository). A lookup by the tab shown
   * (`tabs.get(active)`) gives that tab; a hook given it (`useNotice(active)`)
   * gives its own things.
   */
  const names_tab = (type: ts.Type): boolean => {
    const own = checker.getNonNullableType(type)
    if (own.flags & ts.TypeFlags.StringLike) return true
    if (own.isUnion()) return own.types.every((t) => names_tab(t))
    return ['repo', 'workspace_id', 'id'].some((name) => checker.getPropertyOfType(own, name) !== undefined)
  }

  /**
   * A value that is the tab shown, or is taken from it (its id, its state):
   * followed through variables, properties, parameters and props. Kept in a
   * ref or in a variable shared between functions, it is the tab shown as it
   * changes, and each read of that is a read of the tab shown.
   */
  const taint = (value: ts.Node) => {
    const e = value_place(value)
    if (tainted.has(e)) return
    tainted.add(e)
    // `const { active } = …`: the variable it declares holds the tab shown.
    if (ts.isBindingElement(e)) return taint_declaration(e)
    const p = e.parent
    // Of a tab, what names it (its repository, its id), not its lists and flags.
    if ((ts.isPropertyAccessExpression(p) || ts.isElementAccessExpression(p)) && p.expression === e) {
      if (names_tab(checker.getTypeAtLocation(p))) taint(p)
      return
    }
    if (ts.isCallExpression(p) && p.arguments.includes(e as ts.Expression)) {
      if (callee_name(p) === 'useRef' && ts.isVariableDeclaration(p.parent)) keep_ref(p.parent)
      const param = parameter_for(p, e)
      if (param !== undefined) taint_declaration(param)
      if (names_tab(checker.getTypeAtLocation(p))) taint(p)
      return
    }
    if (ts.isVariableDeclaration(p) && p.initializer === e) {
      if (ts.isIdentifier(p.name)) taint_declaration(p)
      else if (ts.isObjectBindingPattern(p.name)) for (const element of p.name.elements) taint_declaration(element)
      return
    }
    if (ts.isPropertyAssignment(p) && p.initializer === e) {
      taint_declaration(p)
      for (const d of contextual_declarations(p)) taint_declaration(d)
      return
    }
    if (ts.isShorthandPropertyAssignment(p)) {
      taint_declaration(p)
      for (const d of contextual_declarations(p)) taint_declaration(d)
      return
    }
    if (ts.isJsxExpression(p) && ts.isJsxAttribute(p.parent)) {
      for (const d of props_set(p.parent).own) taint_declaration(d)
      return
    }
    if (ts.isBinaryExpression(p) && p.operatorToken.kind === ts.SyntaxKind.EqualsToken && p.right === e) {
      const target = p.left
      if (is_ref_current(target)) {
        for (const d of declarations_at(target.expression)) keep_ref(d)
        return
      }
      const declarations = declarations_at(ts.isPropertyAccessExpression(target) ? target.name : target).filter(in_scope)
      for (const d of declarations) {
        taint_declaration(d)
        // A property, or a variable shared between functions, keeps the tab shown; a variable of one function is that action's own.
        const shared = !ts.isVariableDeclaration(d) || enclosing_function(d) === undefined || enclosing_function(d) !== enclosing_function(p)
        if (shared) keep(d)
      }
    }
  }

  const taint_declaration = (d: ts.Node) => {
    if (tainted_declarations.has(d) || !in_scope(d)) return
    tainted_declarations.add(d)
    for (const at of references(d)) {
      if (ts.isBindingElement(at)) {
        // `const { active } = latest.current`: the property of an object kept.
        const from = ts.isObjectBindingPattern(at.parent) && ts.isVariableDeclaration(at.parent.parent) ? at.parent.parent.initializer : undefined
        if (from !== undefined && kept_holder(from)) read_at(at)
        taint_declaration(at)
      } else if (ts.isJsxAttribute(at)) continue
      else {
        const e = expression_of(at)
        if (is_assigned(e)) continue
        // `latest.current.active`: the property of an object kept.
        if (ts.isPropertyAccessExpression(e) && e.name === at && kept_holder(e.expression)) read_at(e)
        else taint(e)
      }
    }
  }

  /**
   * Whether `holder` is an object kept as it changes: a ref's `current`, or
   * a variable shared between functions that is given new values (of the
   * module, or of an enclosing function). Its properties are read as they
   * are when read, not as they were when the action began.
   */
  const kept_holder = (holder: ts.Node): boolean => {
    let e = holder
    while (ts.isParenthesizedExpression(e) || ts.isNonNullExpression(e) || ts.isAsExpression(e)) e = e.expression
    if (is_ref_current(e)) return true
    if (!ts.isIdentifier(e)) return false
    const fn = enclosing_function(e)
    return declarations_at(e).some(
      (d) =>
        ts.isVariableDeclaration(d) &&
        in_scope(d) &&
        enclosing_function(d) !== fn &&
        references(d).some((r) => is_assigned(expression_of(r))),
    )
  }

  const keep = (d: ts.Node) => {
    if (kept.has(d)) return
    kept.add(d)
    for (const at of references(d)) {
      if (ts.isBindingElement(at)) read_at(at)
      else if (!ts.isJsxAttribute(at) && !is_assigned(expression_of(at))) read_at(expression_of(at))
    }
  }

  const keep_ref = (d: ts.Node) => {
    if (kept_refs.has(d) || !in_scope(d)) return
    kept_refs.add(d)
    for (const at of references(d)) if (is_ref_current(at.parent) && at.parent.expression === at && !is_assigned(at.parent)) read_at(at.parent)
  }

  // From the reads of the field itself, everything that follows from them.
  for (const d of shown)
    for (const at of references(d)) {
      if (ts.isBindingElement(at)) read_at(at)
      else if (!ts.isJsxAttribute(at) && !is_assigned(expression_of(at))) read_at(expression_of(at))
    }
  for (const n of indexes)
    if (n.argumentExpression.getText().slice(1, -1) === 'active' && property_declarations(checker.getTypeAtLocation(n.expression), 'active').some((d) => shown.has(d)))
      read_at(n)
  return found.sort((a, b) => a.file.localeCompare(b.file) || a.line - b.line)
}
