// Independent Parquet readers and writers for the tests.
//   read            hyparquet (with hyparquet-compressors) reads the file on standard input and
//                   prints its rows as JSON (64-bit integers as decimal text, bytes as arrays).
//   write           hyparquet-writer writes the file that standard input describes as JSON:
//                   {"columnData": [...], "codec": "...", "schema": [...]}; data of INT64
//                   columns is given as decimal text.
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
    if (col.type === 'INT64') col.data = col.data.map(x => (x === null ? null : BigInt(x)))
    if (col.bytes) col.data = col.data.map(x => (x === null ? null : new Uint8Array(x)))
  }
  const buf = parquetWriteBuffer(spec)
  process.stdout.write(Buffer.from(buf))
} else {
  throw new Error('unknown mode ' + mode)
}
