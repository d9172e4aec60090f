# Sourced by the benchmarks of this folder: a Debian nginx on loopback whose every location
# answers one status with no body.

# A free loopback port.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until something accepts on the port; fails after 10 s.
wait_port() {
  for _ in $(seq 200); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.1)" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# start_nginx DIR PORT STATUS: nginx with its files in DIR, answering STATUS on PORT; its process
# id in nginx_pid once it accepts.
start_nginx() {
  local dir="$1" port="$2" status="$3"
  mkdir -p "$dir/logs"
  cat > "$dir/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    location / { return $status; }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  wait_port "$port"
}
