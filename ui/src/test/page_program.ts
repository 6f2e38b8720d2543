// The page's sources as the type checker sees them, for the checks that
// read the page by what its names are rather than how they are spelled. A
// program can be given sources of its own beside the page's (a sample, a
// changed copy of a page file), by their path under ui/.
import ts from 'typescript'

/** The front end's folder (ui/, where Vitest runs), where its tsconfig.json is. */
const UI = `${ts.sys.getCurrentDirectory().replace(/\/$/, '')}/`

const options = (() => {
  const path = `${UI}tsconfig.json`
  const config = ts.readConfigFile(path, (p) => ts.sys.readFile(p))
  if (config.error !== undefined) throw new Error(`cannot read ${path}`)
  const parsed = ts.parseJsonConfigFileContent(config.config, ts.sys, UI)
  return { options: parsed.options, fileNames: parsed.fileNames.filter((f) => f.startsWith(`${UI}src/`)) }
})()

// The files read from disk (the libraries' types, the page's own): read and
// parsed once for every program.
const parsed = new Map<string, ts.SourceFile>()

/** Whether `file` is one of the page's own sources: not a test, nor a test's helper. */
export function is_page_source(file: ts.SourceFile): boolean {
  const path = file.fileName
  return path.startsWith(`${UI}src/`) && !path.startsWith(`${UI}src/test/`) && !/\.test\.tsx?$/.test(path) && !file.isDeclarationFile
}

/**
 * The program of the page's sources, with `own` (path under ui/ → text) added
 * or standing in for the page file of that path; `only_own`: of those and
 * what they import.
 */
export function page_program(own: Readonly<Record<string, string>> = {}, only_own = false): ts.Program {
  const virtual = new Map(Object.entries(own).map(([path, text]) => [`${UI}${path}`, text]))
  const host = ts.createCompilerHost(options.options, true)
  host.fileExists = (path) => virtual.has(path) || ts.sys.fileExists(path)
  host.readFile = (path) => virtual.get(path) ?? ts.sys.readFile(path)
  host.getSourceFile = (path, language) => {
    const text = virtual.get(path)
    if (text !== undefined) return ts.createSourceFile(path, text, language, true)
    let file = parsed.get(path)
    if (file === undefined) {
      const read = ts.sys.readFile(path)
      if (read === undefined) return undefined
      file = ts.createSourceFile(path, read, language, true)
      parsed.set(path, file)
    }
    return file
  }
  const page = only_own ? [] : options.fileNames.filter((f) => !/\.test\.tsx?$/.test(f))
  const roots = [...new Set([...page, ...virtual.keys()])]
  return ts.createProgram(roots, options.options, host)
}

/** The program's source at `path` (under ui/). */
export function source_at(program: ts.Program, path: string): ts.SourceFile {
  const file = program.getSourceFile(`${UI}${path}`)
  if (file === undefined) throw new Error(`no source ${path}`)
  return file
}

/** `path` of a source as named from ui/. */
export function ui_path(path: string): string {
  return path.startsWith(UI) ? path.slice(UI.length) : path
}
