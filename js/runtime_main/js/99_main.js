import 'ext:init_runtime/init_runtime.js'
