<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>ZelBindPhoneViewController</name>
    <message>
        <source>绑定手机</source>
        <translation>Bind phone</translation>
    </message>
    <message>
        <source>输入手机号码，获取验证码后完成绑定</source>
        <translation>Enter your phone number, get a verification code, then bind the token</translation>
    </message>
    <message>
        <source>手机号码</source>
        <translation>Phone number</translation>
    </message>
    <message>
        <source>请输入手机号码</source>
        <translation>Enter your phone number</translation>
    </message>
    <message>
        <source>获取验证码</source>
        <translation>Get code</translation>
    </message>
    <message>
        <source>验证码</source>
        <translation>Verification code</translation>
    </message>
    <message>
        <source>请输入短信验证码</source>
        <translation>Enter the code from the SMS</translation>
    </message>
    <message>
        <source>绑定</source>
        <translation>Bind</translation>
    </message>
</context>
<context>
    <name>ZelReplacePhoneViewController</name>
    <message>
        <source>更换手机</source>
        <translation>Replace phone</translation>
    </message>
    <message>
        <source>输入新的手机号码，获取验证码后重新绑定</source>
        <translation>Enter the new phone number, get a verification code, then bind again</translation>
    </message>
    <message>
        <source>手机号码</source>
        <translation>Phone number</translation>
    </message>
    <message>
        <source>请输入手机号码</source>
        <translation>Enter your phone number</translation>
    </message>
    <message>
        <source>获取验证码</source>
        <translation>Get code</translation>
    </message>
    <message>
        <source>验证码</source>
        <translation>Verification code</translation>
    </message>
    <message>
        <source>请输入短信验证码</source>
        <translation>Enter the code from the SMS</translation>
    </message>
    <message>
        <source>绑定</source>
        <translation>Bind</translation>
    </message>
</context>
<context>
    <name>ZelPassViewController</name>
    <message>
        <source>下一个密码</source>
        <translation>Next password</translation>
    </message>
    <message>
        <source>时钟提示</source>
        <translation>Clock notice</translation>
    </message>
    <message>
        <source>绑定提示</source>
        <translation>Binding notice</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>复制动态密码 (Ctrl+C)</source>
        <translation>Copy the password (Ctrl+C)</translation>
    </message>
    <message>
        <source>动态密码</source>
        <translation>One-time password</translation>
    </message>
    <message>
        <source>密码每分钟更新，右侧为剩余秒数</source>
        <translation>The password changes every minute; the seconds left are on the right</translation>
    </message>
    <message>
        <source>校准</source>
        <translation>Calibrate</translation>
    </message>
    <message>
        <source>信息</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>帮助</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>点击复制</source>
        <translation>Click to copy</translation>
    </message>
    <message>
        <source>已复制</source>
        <translation>Copied</translation>
    </message>
</context>
<context>
    <name>MainView</name>
    <message>
        <source>动态密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>更换手机</source>
        <translation>Replace phone</translation>
    </message>
    <message>
        <source>帮助</source>
        <translation>Help</translation>
    </message>
</context>
<context>
    <name>zeltoken</name>
    <message>
        <source>下一个</source>
        <translation>Next</translation>
    </message>
    <message>
        <source>本机时钟与服务相差 %1 秒，点击“校准”即可修正</source>
        <translation>This computer&apos;s clock is %1 s off the service&apos;s; Calibrate fixes it</translation>
    </message>
    <message>
        <source>本机已找不到绑定手机的验证码，请在“更换手机”中重新绑定</source>
        <translation>The verification code of the bound phone is no longer on this computer; bind the phone again under Replace phone</translation>
    </message>
    <message>
        <source>动态密码 %1，还剩 %2 秒</source>
        <translation>Password %1, %2 s left</translation>
    </message>
    <message>
        <source>尚未绑定手机</source>
        <translation>No phone bound yet</translation>
    </message>
    <message>
        <source>打开窗口</source>
        <translation>Open window</translation>
    </message>
    <message>
        <source>复制密码</source>
        <translation>Copy password</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>未能复制</source>
        <translation>Could not copy</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source> 秒</source>
        <translation> s</translation>
    </message>
    <message>
        <source>手机号码</source>
        <translation>Phone number</translation>
    </message>
    <message>
        <source>无法连接服务，这是帮助页面的本地副本</source>
        <translation>The service cannot be reached; this is the local copy of the help page</translation>
    </message>
    <message>
        <source>没有可以打开这个链接的程序</source>
        <translation>No program on this computer opens this link</translation>
    </message>
    <message>
        <source>校准成功</source>
        <translation>Calibration succeeded</translation>
    </message>
    <message>
        <source>校准失败</source>
        <translation>Calibration failed</translation>
    </message>
    <message>
        <source>网络异常请稍后再试</source>
        <translation>Network error, please try again later</translation>
    </message>
    <message>
        <source>检测到更新</source>
        <translation>Update available</translation>
    </message>
    <message>
        <source>点击更新跳转到Appstore</source>
        <translation>Tap Update to go to the App Store</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>更新</source>
        <translation>Update</translation>
    </message>
    <message>
        <source>发送成功</source>
        <translation>Sent</translation>
    </message>
    <message>
        <source>发送失败</source>
        <translation>Sending failed</translation>
    </message>
    <message>
        <source>验证失败</source>
        <translation>Verification failed</translation>
    </message>
    <message>
        <source>请检查您的网络连接！</source>
        <translation>Please check your network connection!</translation>
    </message>
    <message>
        <source>请检查您的验证码！</source>
        <translation>Please check your verification code!</translation>
    </message>
    <message>
        <source>验证码未能保存！</source>
        <translation>The verification code could not be saved!</translation>
    </message>
    <message>
        <source>帮助页面无法显示</source>
        <translation>The help page cannot be shown</translation>
    </message>
    <message>
        <source>获取验证码</source>
        <translation>Get code</translation>
    </message>
    <message>
        <source>绑定</source>
        <translation>Bind</translation>
    </message>
    <message>
        <source>动态密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>校准</source>
        <translation>Calibrate</translation>
    </message>
    <message>
        <source>信息</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>帮助</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>更换手机</source>
        <translation>Replace phone</translation>
    </message>
    <message>
        <source>验证码：</source>
        <translation>Verification code: </translation>
    </message>
    <message>
        <source>命令行上的验证码其他用户也能看到；请改用 zeltoken bind PHONE，从标准输入给出验证码</source>
        <translation>other users can see a verification code on the command line; use zeltoken bind PHONE and give the code on standard input instead</translation>
    </message>
    <message>
        <source>标准输入中没有验证码</source>
        <translation>no verification code on standard input</translation>
    </message>
    <message>
        <source>%1（%2）没有应答：%3</source>
        <translation>no answer from %1 at %2: %3</translation>
    </message>
    <message>
        <source>--copy  同时把打印的密码放到剪贴板并读回核对；clipboard_clear_s 秒后清除</source>
        <translation>--copy  put the printed code on the clipboard as well, read back to check it; cleared after clipboard_clear_s seconds</translation>
    </message>
    <message>
        <source>--copy 需要 zeltoken 旁边的 zeltoken-clip，但它不在那里</source>
        <translation>--copy needs zeltoken-clip beside zeltoken, and it is not there</translation>
    </message>
    <message>
        <source>--copy 需要显示器（DISPLAY 和 WAYLAND_DISPLAY 都没有设置）</source>
        <translation>--copy needs a display (DISPLAY or WAYLAND_DISPLAY is not set)</translation>
    </message>
    <message>
        <source>--copy：Wayland 下没有 wl-copy 和 wl-paste（wl-clipboard 软件包）就无法复制</source>
        <translation>--copy cannot copy under Wayland without wl-copy and wl-paste (the wl-clipboard package)</translation>
    </message>
    <message>
        <source>--copy：wl-copy 未能占用剪贴板</source>
        <translation>--copy: wl-copy could not take the clipboard</translation>
    </message>
    <message>
        <source>--copy：剪贴板助手未能占用剪贴板</source>
        <translation>--copy: the clipboard helper could not take the clipboard</translation>
    </message>
    <message>
        <source>--copy：剪贴板助手没有启动</source>
        <translation>--copy: the clipboard helper did not start</translation>
    </message>
    <message>
        <source>--copy：无法建立到剪贴板助手的管道</source>
        <translation>--copy: no pipe to the clipboard helper</translation>
    </message>
    <message>
        <source>--copy：读回的剪贴板中没有这个密码</source>
        <translation>--copy: the clipboard does not hold the code (read back)</translation>
    </message>
    <message>
        <source>--copy：读回的剪贴板中没有这个密码（wl-paste）</source>
        <translation>--copy: the clipboard does not hold the code (read back with wl-paste)</translation>
    </message>
    <message>
        <source>--help, -h      本帮助；`zeltoken VERB --help` 只显示一个命令的帮助</source>
        <translation>--help, -h      this text; `zeltoken VERB --help` for one verb</translation>
    </message>
    <message>
        <source>--json  两个密码、剩余秒数和时间段序号，作为一个 JSON 对象</source>
        <translation>--json  both codes, the seconds left and the step count, as one JSON object</translation>
    </message>
    <message>
        <source>--next  改为下一个时间段的密码</source>
        <translation>--next  the next step&apos;s code instead</translation>
    </message>
    <message>
        <source>--verbose, -v   日志同时写到标准错误</source>
        <translation>--verbose, -v   log on standard error as well as in the log file</translation>
    </message>
    <message>
        <source>--version, -V   打印版本</source>
        <translation>--version, -V   print the version</translation>
    </message>
    <message>
        <source>0 以 Ctrl-C 结束；1 无法写入标准输出，或验证码已丢失；2 尚未绑定令牌</source>
        <translation>0 ended by Ctrl-C; 1 standard output cannot be written, or the verification code is missing; 2 no token is bound</translation>
    </message>
    <message>
        <source>0 已发送；1 未发送，原因见标准错误</source>
        <translation>0 sent; 1 not sent, the reason on standard error</translation>
    </message>
    <message>
        <source>0 已应答（有其他版本时打印提示）；1 没有可用的应答</source>
        <translation>0 answered (the prompt printed when another version is listed); 1 no usable answer</translation>
    </message>
    <message>
        <source>0 已打印</source>
        <translation>0 printed</translation>
    </message>
    <message>
        <source>0 已打印；1 无法读取验证码，或未能复制；2 尚未绑定令牌</source>
        <translation>0 printed; 1 the verification code cannot be read, or it could not be copied; 2 no token is bound</translation>
    </message>
    <message>
        <source>0 已校准；1 未校准，原因见标准错误</source>
        <translation>0 calibrated; 1 not, the reason on standard error</translation>
    </message>
    <message>
        <source>0 已绑定并保存；1 被拒绝、没有应答或绑定未能保存</source>
        <translation>0 bound and saved; 1 refused, no answer, or the binding could not be saved</translation>
    </message>
    <message>
        <source>CODE   验证码；最好省略：这时从不显示输入的提示符或标准输入的第一行读取，其他用户看不到</source>
        <translation>CODE   the verification code; better left out: then it is read from a prompt that does not show it, or from the first line of standard input, where other users cannot see it</translation>
    </message>
    <message>
        <source>LANG, LC_ALL, LC_MESSAGES  英文区域设置下所有文字为英文，其他区域设置下为中文</source>
        <translation>LANG, LC_ALL, LC_MESSAGES  an English locale shows every text in English, every other in Chinese</translation>
    </message>
    <message>
        <source>PHONE  接收验证码的手机号码</source>
        <translation>PHONE  the phone number the code was sent to</translation>
    </message>
    <message>
        <source>PHONE  服务所知的手机号码</source>
        <translation>PHONE  the phone number, as the service knows it</translation>
    </message>
    <message>
        <source>Secret Service（密钥环）</source>
        <translation>the Secret Service</translation>
    </message>
    <message>
        <source>ZELTOKEN_HOME      令牌目录（默认 $XDG_CONFIG_HOME/zeltoken，否则 ~/.config/zeltoken）</source>
        <translation>ZELTOKEN_HOME      the token home (default $XDG_CONFIG_HOME/zeltoken, else ~/.config/zeltoken)</translation>
    </message>
    <message>
        <source>ZELTOKEN_LOG       设为 stderr 时日志写到标准错误而不是日志文件</source>
        <translation>ZELTOKEN_LOG       &quot;stderr&quot;: log on standard error instead of the log file</translation>
    </message>
    <message>
        <source>ZELTOKEN_MODULE_DIR  模块所在目录（默认程序 bin 旁边的 lib/zeltoken）</source>
        <translation>ZELTOKEN_MODULE_DIR  the modules&apos; folder (default lib/zeltoken beside the program&apos;s bin)</translation>
    </message>
    <message>
        <source>ZELTOKEN_SETTINGS  代替令牌目录中 settings.ini 的设置文件</source>
        <translation>ZELTOKEN_SETTINGS  the settings file instead of settings.ini in the token home</translation>
    </message>
    <message>
        <source>XDG_CONFIG_DIRS    全系统 zeltoken/settings.ini 的目录（默认 /etc/xdg）；用户设置逐项优先</source>
        <translation>XDG_CONFIG_DIRS    the folders of the system-wide zeltoken/settings.ini (default /etc/xdg); the user's own settings win key by key</translation>
    </message>
    <message>
        <source>credentials.json   不在 Secret Service 中时的验证码</source>
        <translation>credentials.json   the verification code, when it is not in the Secret Service</translation>
    </message>
    <message>
        <source>last-signed        上次签名请求的时间戳，使两个请求不会在同一秒签名</source>
        <translation>last-signed        the stamp of the last signed request, so that no two are signed in one second</translation>
    </message>
    <message>
        <source>preferences.json   绑定的手机号码、时钟偏移、验证码所在的存储</source>
        <translation>preferences.json   the bound phone number, the clock offset, where the code is kept</translation>
    </message>
    <message>
        <source>settings.ini       key = value 形式的设置（service_host、credential_store 等）</source>
        <translation>settings.ini       key = value settings (service_host, credential_store, ...)</translation>
    </message>
    <message>
        <source>zeltoken %1：与手机绑定的动态密码令牌</source>
        <translation>zeltoken %1: a phone-bound one-time-password token</translation>
    </message>
    <message>
        <source>zeltoken.log       日志（最多 256 KiB，之后为 zeltoken.log.1）</source>
        <translation>zeltoken.log       the log (at most 256 KiB, then zeltoken.log.1)</translation>
    </message>
    <message>
        <source>令牌目录中的文件：</source>
        <translation>Files, in the token home:</translation>
    </message>
    <message>
        <source>令牌目录的 credentials.json</source>
        <translation>credentials.json in the token home</translation>
    </message>
    <message>
        <source>凭据存储</source>
        <translation>the credential store</translation>
    </message>
    <message>
        <source>向应用商店查询其他版本；有则打印提示</source>
        <translation>ask the store for another version; print the prompt when it lists one</translation>
    </message>
    <message>
        <source>命令：</source>
        <translation>Verbs:</translation>
    </message>
    <message>
        <source>尚未绑定令牌；请用 `zeltoken send-code PHONE` 和 `zeltoken bind PHONE` 绑定</source>
        <translation>no token is bound yet; bind one with `zeltoken send-code PHONE` and `zeltoken bind PHONE`</translation>
    </message>
    <message>
        <source>已复制</source>
        <translation>copied</translation>
    </message>
    <message>
        <source>已复制；%1 秒后剪贴板中若仍是这个密码则清除</source>
        <translation>copied; the clipboard is cleared in %1 s if it still holds the code</translation>
    </message>
    <message>
        <source>已绑定，但无法读回新的绑定：%1</source>
        <translation>bound, but the new binding cannot be read back: %1</translation>
    </message>
    <message>
        <source>应用商店</source>
        <translation>the store</translation>
    </message>
    <message>
        <source>应用商店的应答（状态 %1）不是查询应答</source>
        <translation>the store&apos;s answer (status %1) is not a lookup answer</translation>
    </message>
    <message>
        <source>手机号码：%1</source>
        <translation>phone: %1</translation>
    </message>
    <message>
        <source>打印现在显示的六位动态密码</source>
        <translation>print the six-digit code shown now</translation>
    </message>
    <message>
        <source>打印绑定的手机号码、时钟偏移和上次的时钟测量</source>
        <translation>print the bound phone number, the clock offset and the last clock measurement</translation>
    </message>
    <message>
        <source>按服务的时间设置时钟偏移</source>
        <translation>set the clock offset from the service&apos;s time</translation>
    </message>
    <message>
        <source>无法保存绑定：手机号码未能保存：%1</source>
        <translation>cannot save the binding: the phone number was not saved: %1</translation>
    </message>
    <message>
        <source>无法保存绑定：验证码未能保存：%1</source>
        <translation>cannot save the binding: the verification code was not saved: %1</translation>
    </message>
    <message>
        <source>无法写入标准输出</source>
        <translation>cannot write to standard output</translation>
    </message>
    <message>
        <source>无法开始：%1</source>
        <translation>cannot start: %1</translation>
    </message>
    <message>
        <source>时钟偏移：%1</source>
        <translation>offset: %1</translation>
    </message>
    <message>
        <source>时钟：与服务相差 %1 秒，测于 %2 UTC</source>
        <translation>clock: %1 s against the service, measured %2 UTC</translation>
    </message>
    <message>
        <source>时钟：尚未与服务对比</source>
        <translation>clock: not measured against the service yet</translation>
    </message>
    <message>
        <source>显示密码和剩余秒数，每秒刷新，直到按 Ctrl-C；最后 10 秒同时显示下一个密码</source>
        <translation>show the code and the seconds left, redrawn every second until Ctrl-C; the next code in the last 10 seconds</translation>
    </message>
    <message>
        <source>服务</source>
        <translation>the service</translation>
    </message>
    <message>
        <source>服务以状态 %2 拒绝了%1</source>
        <translation>the service refused the %1 with status %2</translation>
    </message>
    <message>
        <source>服务的时间应答（状态 %1）不是“yyyy-MM-dd HH:mm:ss”格式的时间</source>
        <translation>the service&apos;s time answer (status %1) is not a time &quot;yyyy-MM-dd HH:mm:ss&quot;</translation>
    </message>
    <message>
        <source>没有“%1”这个命令</source>
        <translation>unknown verb &apos;%1&apos;</translation>
    </message>
    <message>
        <source>没有向%1发送任何请求：%2</source>
        <translation>nothing was sent to %1: %2</translation>
    </message>
    <message>
        <source>没有向%1发送任何请求：请求不是有效的 URL</source>
        <translation>nothing was sent to %1: the request is not a valid URL</translation>
    </message>
    <message>
        <source>激活</source>
        <translation>activation</translation>
    </message>
    <message>
        <source>环境变量：</source>
        <translation>Environment:</translation>
    </message>
    <message>
        <source>用收到的验证码把令牌绑定到 PHONE（或迁移到 PHONE）；打印新的密码</source>
        <translation>bind the token to PHONE with the verification code received (or move it there); print the new code</translation>
    </message>
    <message>
        <source>用法：%1</source>
        <translation>usage: %1</translation>
    </message>
    <message>
        <source>绑定手机的验证码已不在%1中；请重新绑定手机</source>
        <translation>the verification code of the bound phone is missing from %1; bind the phone again</translation>
    </message>
    <message>
        <source>请服务通过短信向 PHONE 发送验证码</source>
        <translation>ask the service to send a verification code to PHONE by SMS</translation>
    </message>
    <message>
        <source>退出状态：%1；64 用法错误。</source>
        <translation>Exit statuses: %1; 64 usage error.</translation>
    </message>
    <message>
        <source>退出状态：0 成功；1 失败（原因见标准错误）；2 尚未绑定令牌；64 用法错误。</source>
        <translation>Exit statuses: 0 success, 1 failure (the reason on standard error), 2 no token is bound, 64 usage error.</translation>
    </message>
    <message>
        <source>选项：</source>
        <translation>Options:</translation>
    </message>
    <message>
        <source>验证码状态：%1</source>
        <translation>verification code: %1</translation>
    </message>
    <message>
        <source>验证码请求</source>
        <translation>code request</translation>
    </message>
    <message>
        <source>（resend_interval_s 为 %1 秒）</source>
        <translation> (resend_interval_s is %1 s)</translation>
    </message>
    <message>
        <source>（未绑定）</source>
        <translation>(not bound)</translation>
    </message>
    <message>
        <source>：刚发送过验证码，或已达今日上限；请稍后再请求</source>
        <translation>: a code was sent too recently or today&apos;s limit is reached; wait before asking for another</translation>
    </message>
    <message>
        <source>：多次失败后该手机号码已被锁定；请稍后再试</source>
        <translation>: the phone number is locked after failed attempts; wait before trying again</translation>
    </message>
    <message>
        <source>：多次失败后该手机号码已被锁定；请等待 %1 秒后再试</source>
        <translation>: the phone number is locked after failed attempts; wait %1 s before trying again</translation>
    </message>
    <message>
        <source>：签名或其时间被拒绝</source>
        <translation>: the signature or its time was refused</translation>
    </message>
    <message>
        <source>：请等待 %1 秒后再请求验证码</source>
        <translation>: wait %1 s before asking for another code</translation>
    </message>
    <message>
        <source>；上次测量时本机时钟与服务相差 %1 秒，超出服务的 %2 秒窗口：请运行 `zeltoken calibrate`</source>
        <translation>; the clock was %1 s off the service&apos;s when last measured, outside its %2 s window: run `zeltoken calibrate`</translation>
    </message>
    <message>
        <source>；上次测量时本机时钟在服务的 %1 秒窗口之内，请检查 signing_prefix 是否与服务的一致</source>
        <translation>; the clock was within the service&apos;s %1 s window when last measured, so check that signing_prefix is the service&apos;s</translation>
    </message>
    <message>
        <source>；已由那次校准修正</source>
        <translation>; corrected by that calibration</translation>
    </message>
    <message>
        <source>；本机时钟从未与服务对比过：请运行 `zeltoken calibrate`</source>
        <translation>; the clock was never measured against the service&apos;s: run `zeltoken calibrate`</translation>
    </message>
    <message>
        <source>；校准即可修正</source>
        <translation>; calibrate to fix it</translation>
    </message>
    <message>
        <source>没有与%1（%2）建立安全连接：%3</source>
        <translation>no secure connection to %1 at %2: %3</translation>
    </message>
</context>
</TS>
