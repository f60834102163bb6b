// SPDX-License-Identifier: Apache-2.0
#include "pages.hpp"

namespace morvik::devservice {
namespace {

// Builds the HTML the service shows in a browser: the operator's page, the login form and short
// messages. The operator's page is fixed text whose script does the work: it posts commands to
// /control/send, shows the JSON that comes back, and turns signatures and zipped logs into
// download links. It also fetches /control/config and /control/status every 2000 ms, and the
// get_version button takes its values from that configuration. The other two pages are put
// together for each call, and their variable text passes through EscapeHtml first.
constexpr std::string_view kStyle = R"(<style>
body{font-family:sans-serif;margin:2em;max-width:70em}
fieldset{margin:0 0 1em 0;border:1px solid #bbb}
label{margin-right:1em}
pre{background:#f4f4f4;padding:1em;white-space:pre-wrap;word-break:break-all;max-height:30em;overflow:auto}
button{margin:.3em .3em .3em 0}
</style>)";

// The page talks to the control API of the service that served it.
constexpr std::string_view kIndexBody = R"PAGE(<h1>morvik dev service</h1>
<p id="status">…</p>
<fieldset><legend>Sign a document</legend>
<input type="file" id="signFile"> <label>certificate id <input id="signCert"></label>
<label>password <input id="signPass" type="password"></label>
<label><input type="checkbox" id="signPassUsed"> password used</label>
<button onclick="signOne()">get_signature</button></fieldset>
<fieldset><legend>Sign a batch</legend>
<input type="file" id="batchFiles" multiple> <label>archive name <input id="batchArchive" value="batch.zip"></label>
<label>certificate id <input id="batchCert"></label>
<label>password <input id="batchPass" type="password"></label>
<label><input type="checkbox" id="batchPassUsed"> password used</label>
<button onclick="signBatch()">get_batch_signatures</button>
<button onclick="batchResult('ok')">batch_signatures_results ok</button>
<button onclick="batchResult('error')">batch_signatures_results error</button></fieldset>
<fieldset><legend>Verify</legend>
document <input type="file" id="verifyDoc"> signatures <input type="file" id="verifySigs" multiple>
<button onclick="verify()">signature_verify</button></fieldset>
<fieldset><legend>Certificates and key</legend>
<label><input type="checkbox" id="certsUpdate"> update</label>
<button onclick="send({cmd:'get_certs',update:el('certsUpdate').checked})">get_certs</button>
<label>certificate id <input id="keyCert"></label>
<button onclick="send({cmd:'check_privkey',agent_cert_id:el('keyCert').value})">check_privkey</button>
<button onclick="send({cmd:'refresh_certs'})">refresh_certs</button></fieldset>
<fieldset><legend>Service</legend>
<label>days <input id="logDays" type="number" value="3" min="1"></label>
<button onclick="send({cmd:'get_logs',days:Number(el('logDays').value)})">get_logs</button>
<button onclick="send({cmd:'heathcheck'})">heathcheck</button>
<button onclick="sendRaw(JSON.stringify({cmd:'get_version',min_agent_version:cfg.version.min_agent_version,actual_agent_version:cfg.version.actual_agent_version,download_agent_url:cfg.version.download_agent_url}),0)">get_version</button>
<button onclick="send({cmd:'logout'})">logout</button>
<button onclick="post('/control/disconnect',{}).then(show)">drop connection</button></fieldset>
<fieldset><legend>Any command</legend>
<textarea id="raw" rows="3" cols="80">{"cmd":"heathcheck"}</textarea><br>
<label>answers to wait for <input id="rawCount" type="number" value="1" min="0"></label>
<button onclick="sendRaw(el('raw').value,Number(el('rawCount').value))">send</button></fieldset>
<h2>Answer</h2><div id="links"></div><pre id="out"></pre>
<script>
let cfg={version:{}};
const el=id=>document.getElementById(id);
const post=(url,body)=>fetch(url,{method:'POST',headers:{'Content-Type':'application/json'},body:typeof body==='string'?body:JSON.stringify(body)}).then(r=>r.json());
const b64=f=>new Promise((ok,bad)=>{const r=new FileReader();r.onload=()=>ok(r.result.split(',')[1]||'');r.onerror=bad;r.readAsDataURL(f);});
function show(x){el('out').textContent=JSON.stringify(x,null,2);el('links').innerHTML='';
 for(const a of (x.answers||[])){if(a&&a.signature&&typeof a.signature==='string')link(a.signature,'signature.sig');
  if(a&&a.zip_logs)link(a.zip_logs,'logs.zip');}}
function link(data,name){const a=document.createElement('a');a.href='data:application/octet-stream;base64,'+data;a.download=name;a.textContent='download '+name;el('links').append(a,' ');}
function sendRaw(text,count){el('out').textContent='waiting…';return fetch('/control/send?count='+count+'&timeout_ms=600000',{method:'POST',headers:{'Content-Type':'application/json'},body:text}).then(r=>r.json()).then(show).catch(e=>el('out').textContent=String(e));}
const send=cmd=>sendRaw(JSON.stringify(cmd),1);
async function signOne(){const f=el('signFile').files[0];if(!f)return alert('choose a file');
 const cmd={cmd:'get_signature',document_bytes:await b64(f),agent_cert_id:el('signCert').value,is_pass_used:el('signPassUsed').checked};
 if(cmd.is_pass_used)cmd.password=el('signPass').value;send(cmd);}
async function signBatch(){const fs=[...el('batchFiles').files];if(!fs.length)return alert('choose files');
 const docs=[];for(let i=0;i<fs.length;i++)docs.push({id:i+1,doc:await b64(fs[i])});
 const cmd={cmd:'get_batch_signatures',documents_bytes:docs,archive_name:el('batchArchive').value,agent_cert_id:el('batchCert').value,is_pass_used:el('batchPassUsed').checked};
 if(cmd.is_pass_used)cmd.password=el('batchPass').value;send(cmd);}
function batchResult(status){sendRaw(JSON.stringify({cmd:'batch_signatures_results',status,error:status==='ok'?'':'rejected by the operator'}),0);}
async function verify(){const d=el('verifyDoc').files[0];if(!d)return alert('choose a document');
 const sigs=[];for(const f of el('verifySigs').files)sigs.push(await b64(f));
 send({cmd:'signature_verify',document_bytes:await b64(d),signatures:sigs});}
async function refresh(){try{cfg=await fetch('/control/config').then(r=>r.json());const s=await fetch('/control/status').then(r=>r.json());
 el('status').textContent=`agents connected: ${s.agents} · login sessions waiting: ${s.waiting_sessions} · answers so far: ${s.answers}`;}catch(e){el('status').textContent='service unreachable';}}
refresh();setInterval(refresh,2000);
</script>)PAGE";

}  // namespace

// Goes over the input once and writes to a separate string, so the "&" of an inserted entity is
// not escaped again. For example, a<b & "c" becomes a&lt;b &amp; &quot;c&quot;. Escaping text that
// is already escaped would double it, so call this once, at the point where the text enters the
// page.
std::string EscapeHtml(std::string_view text) {
    std::string out;
    // Enough when nothing needs escaping; the string grows by itself when entities make it longer.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // Needed for attribute values: LoginPage puts the session id between double quotes,
            // and a bare quote would end the attribute there.
            case '"':
                out += "&quot;";
                break;
            // The numeric form is used because the named entity &apos; is not part of HTML 4.
            case '\'':
                out += "&#39;";
                break;
            // Works byte by byte. The bytes of a multi-byte UTF-8 character are all above 0x7F and
            // match no case, so such characters pass through whole.
            default:
                out += c;
        }
    }
    return out;
}

// Both arguments are plain text, not HTML: markup in them is shown literally. The title is used
// twice, in the head and as the heading. Callers can therefore pass error messages as they are, as
// the server does when a login decision fails.
std::string MessagePage(std::string_view title, std::string_view text) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + EscapeHtml(title) + "</title>" +
           std::string(kStyle) + "</head><body><h1>" + EscapeHtml(title) + "</h1><p>" + EscapeHtml(text) +
           "</p></body></html>";
}

// The form posts back to /login with two fields, which the server reads from the body: the hidden
// "session", and "action" with the value of the button that was pressed, "allow" or "cancel".
// Renaming a field or a value here needs the same change in the server's handler and in
// DevState::DecideSession. The user name is for display and is not sent back.
std::string LoginPage(std::string_view sessionId, std::string_view username) {
    const std::string session = EscapeHtml(sessionId);
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign in</title>" + std::string(kStyle) +
           "</head><body><h1>Sign in to the signing service</h1><p>The agent asks to sign in as <b>" +
           EscapeHtml(username) + "</b>.</p><form method=\"post\" action=\"/login\">" +
           "<input type=\"hidden\" name=\"session\" value=\"" + session + "\">" +
           "<button type=\"submit\" name=\"action\" value=\"allow\">Allow</button>" +
           "<button type=\"submit\" name=\"action\" value=\"cancel\">Cancel</button></form></body></html>";
}

// Takes no arguments because the page holds no state of its own: the script fetches what it shows
// after loading.
std::string IndexPage() {
    // The body's raw string needs its PAGE delimiter: the page contains a parenthesis followed by
    // a quote, as in onclick="signOne()", which would end a plain R"( ... )" literal.
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>morvik dev service</title>" +
           std::string(kStyle) + "</head><body>" + std::string(kIndexBody) + "</body></html>";
}

}  // namespace morvik::devservice
