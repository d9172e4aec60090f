// Independent Parquet readers and writers for the tests.
//   read            hyparquet (with hyparquet-compressors) reads the file on standard input and
//                   prints its rows as JSON (64-bit integers as decimal text, bytes as arrays).
//   write           hyparquet-writer writes the file that standard input describes as JSON:
//                   {"columnData": [...], "codec": "...", "schema": [...]}; data of INT64
//                   columns (and of columns marked "bigint") is given as decimal text.
//   wasm-rewrite C V  parquet-wasm reads the file on standard input and writes it again with
//                   codec C (its Compression names) and writer version V (1 or 2), dictionary on.
//   parquetjs         @dsnp/parquetjs writes {"schema": {...}, "rows": [...], "options": {...}}
//                   from standard input (INT64 values as decimal text) to the file named by
//                   argv[3], whose bytes it then prints.
// The packages live in tests/peers/node_modules, named by PARQUET_PEERS.
import { readFileSync } from 'node:fs'
import { pathToFileURL } from 'node:url'

const modules = process.env.PARQUET_PEERS + '/node_modules/'
const load = path => import(pathToFileURL(modules + path).href)
const { parquetReadObjects } = await load('hyparquet/src/node.js')
const { compressors } = await load('hyparquet-compressors/src/index.js')
const { parquetWriteBuffer } = await load('hyparquet-writer/src/node.js')

const mode = process.argv[2]
const input = readFileSync(0)

function show(v) {
  return JSON.stringify(v, (k, x) => {
    if (typeof x === 'bigint') return x.toString()
    if (x instanceof Uint8Array) return Array.from(x)
    return x
  })
}

if (mode === 'read') {
  const ab = input.buffer.slice(input.byteOffset, input.byteOffset + input.byteLength)
  const rows = await parquetReadObjects({ file: ab, compressors, utf8: true })
  process.stdout.write(show(rows))
} else if (mode === 'write') {
  const spec = JSON.parse(input.toString('utf8'))
  for (const col of spec.columnData) {
    if (col.type === 'INT64' || col.bigint) col.data = col.data.map(x => (x === null ? null : BigInt(x)))
    delete col.bigint
    if (col.bytes) col.data = col.data.map(x => (x === null ? null : new Uint8Array(x)))
  }
  const buf = parquetWriteBuffer(spec)
  process.stdout.write(Buffer.from(buf))
} else if (mode === 'wasm-rewrite') {
  const pw = await load('parquet-wasm/node/parquet_wasm.js')
  const table = pw.readParquet(new Uint8Array(input))
  let props = new pw.WriterPropertiesBuilder()
    .setCompression(pw.Compression[process.argv[3]])
    .setWriterVersion(process.argv[4] === '2' ? pw.WriterVersion.V2 : pw.WriterVersion.V1)
    .setDictionaryEnabled(true)
    .build()
  process.stdout.write(Buffer.from(pw.writeParquet(table, props)))
} else if (mode === 'parquetjs') {
  const mod = await load('@dsnp/parquetjs/dist/parquet.js')
  const parquet = mod.ParquetSchema ? mod : mod.default
  const spec = JSON.parse(input.toString('utf8'))
  const big = o => {
    if (Array.isArray(o)) return o.map(big)
    if (o && typeof o === 'object') return Object.fromEntries(Object.entries(o).map(([k, v]) => [k, big(v)]))
    if (typeof o === 'string' && /^-?[0-9]+n$/.test(o)) return BigInt(o.slice(0, -1))
    return o
  }
  const schema = new parquet.ParquetSchema(spec.schema)
  const writer = await parquet.ParquetWriter.openFile(schema, process.argv[3], spec.options || {})
  for (const row of spec.rows) await writer.appendRow(big(row))
  await writer.close()
  process.stdout.write(readFileSync(process.argv[3]))
} else {
  throw new Error('unknown mode ' + mode)
}
